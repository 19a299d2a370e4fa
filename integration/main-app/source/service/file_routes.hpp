// The file-signing routes of the local API: POST /api/sign-file signs an
// uploaded PDF, XML or any other file with a chosen signing identity, and
// /api/file-certificates lists the identities with the ids it chooses by.
#pragma once

#include <string>
#include <string_view>

#include "support/http/router.hpp"
#include "support/json.hpp"
#include "token/services.hpp"

namespace quilla {

// Largest uploaded file, decoded.
inline constexpr size_t kMaxUploadSize = 20971520;  // 20 MiB
// Largest request body: the file in Base64 with line breaks, an appearance
// image of up to 4 MiB and the other fields.
inline constexpr size_t kSignFileBodyLimit = 40u << 20;

inline constexpr const char* kSignFileTooLargeText = "Tệp quá lớn: tối đa 20 MB";

struct SignFileResponse {
    bool Success = false;
    std::string FileName;
    std::string SignedData;  // Base64; left out when empty
    std::string Message;
    std::string Error;  // left out when empty
};

// One value and a line feed, fields in record order.
std::string writeSignFileResponse(const SignFileResponse& r);

// The whole work of /api/sign-file on one request body, over the identities of `svc`.
SignFileResponse signUploadedFile(TokenService& svc, std::string_view body);

// The reply of /api/file-certificates.
Json fileCertificatesReply(TokenService& svc);

// Output names: "Report.PDF" gives "Report_signed.pdf", "a.xml" "a_signed.xml",
// "archive.tar.gz" "archive.tar_signed.gz", "notes" "notes_signed".
std::string signedPdfName(std::string_view name);
std::string signedXmlName(std::string_view name);
std::string signedOtherName(std::string_view name);

void serveSignFile(const http::Request& req, http::Response& res);
void serveFileCertificates(const http::Request& req, http::Response& res);

// Adds both routes (over globalTokenSvc).
void registerFileRoutes(http::Router& router);

}  // namespace quilla
