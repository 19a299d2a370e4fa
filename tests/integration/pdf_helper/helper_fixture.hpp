// Plays the agent against quilla-pdf-helper and checks signed PDFs with
// independent tools (pdfsig, qpdf, openssl).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/helpers.hpp"
#include "support/json.hpp"
#include "support/pdf_samples.hpp"
#include "support/softhsm.hpp"

namespace quilla::test {

enum class Answer {
    Sign,      // a signature made by openssl with the request certificate's key
    WrongKey,  // a signature by another key
    Error,     // {"error": text}
    Empty,     // {} : neither signature nor error
    Close,     // standard input closed instead of a reply
};

struct HelperRun {
    int exitCode = -1;
    bool digestAsked = false;
    std::vector<Json> messages;  // everything the helper wrote, in order
    std::string error;           // the error message's text, if any
    std::string pdf;             // the signed PDF of a result message
};

class PdfHelperTest : public ::testing::Test {
  public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static TempDir* dir_;
    static TestIdentity signer_;  // CN with Vietnamese letters
    static TestIdentity other_;

    // The request line (one JSON object and a line feed).
    static std::string request(const std::string& pdf, const Json& appearance = Json::object(),
                               uint32_t page = 0, const std::string& certDer = signer_.der);
    // `closeInput`: standard input is closed right after the request.
    static HelperRun run(const std::string& requestText, Answer answer = Answer::Sign,
                         const std::string& errorText = "", bool closeInput = false);

    // pdfsig, qpdf --check and openssl cms -verify of the newest signature.
    static void expectVerifies(const std::string& pdf, int signatures);
    // The --verify run's output parsed, or its error message.
    static Json inspect(const std::string& pdf, int* exitCode = nullptr);
    static Json inspectFile(const std::string& path, int* exitCode = nullptr);

    static std::string qpdfConvert(const std::string& pdf, const std::vector<std::string>& args);
    static std::string image(const std::string& format, int width, int height);
};

}  // namespace quilla::test
