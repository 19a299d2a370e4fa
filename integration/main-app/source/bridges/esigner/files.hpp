// The file session of one eSigner connection: the portal has the user pick a
// file on the disk (a declaration as PDF, a Word or Excel appendix, an XML
// declaration), the session keeps a private working copy and tells the portal
// its path, and later signs that copy on request. Every request of the
// connection passes through handle(); requests that are not file commands go
// to handleESignerRequest unchanged.
//
//   esFileSession session;                 // one per connection, its thread only
//   Json reply = session.handle(request, svc);
//   ...
//   session.close();                       // the connection ended (also on destruction)
//
// The chosen file is read without following a symbolic link and without
// blocking on a FIFO or a device. The working folder (mode 0700) and its copy
// (0600) live in the system's temporary folder and never outlive the session.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "bridges/esigner/commands.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"
#include "token/services.hpp"

namespace quilla {

// Largest file that can be chosen, and largest XML file.
inline constexpr size_t kESFileMaxBytes = 20971520;  // 20 MiB
inline constexpr size_t kESXmlFileMaxBytes = 2097152;
inline constexpr const char* kESWorkingFolderPrefix = "quilla-esigner-";

inline constexpr const char* kESChooserCancelled = "Đã hủy chọn tệp hoặc không mở được hộp thoại";
inline constexpr const char* kESCannotOpen = "Không mở được tệp đã chọn";
inline constexpr const char* kESNotRegular = "Chọn tệp thường không quá 20 MB";
inline constexpr const char* kESEmptyOrLarge = "Tệp rỗng hoặc vượt giới hạn 20 MB";
inline constexpr const char* kESUnsupportedKind =
    "Định dạng này chưa được hỗ trợ trong luồng eSigner";
inline constexpr const char* kESNoWorkingCopy = "Không tạo được bản sao làm việc";
inline constexpr const char* kESChooseAgain =
    "Chọn lại tệp trong phiên kết nối hiện tại trước khi ký";
inline constexpr const char* kESSignableKinds =
    "Luồng này hiện nhận PDF tờ khai hoặc phụ lục DOC/XLS; XML và Office OOXML cần bộ ký riêng";
inline constexpr const char* kESBadSignedPDF = "PDF trả về không hợp lệ";
inline constexpr const char* kESCannotSavePDF = "Không lưu được PDF đã ký";

// The file chooser: XML only or any file → the chosen path.
using FileChooser = std::function<Result<std::string>(bool xmlOnly)>;

struct FileChooserOptions {
    // The dialog is killed when the user has not answered by then.
    std::chrono::milliseconds deadline = std::chrono::seconds(300);
};

// The desktop's file dialog (platform/prompt_tools: fileChooserArgs), run
// directly without a shell; cancel, the deadline or a missing dialog tool all
// give kESChooserCancelled. The dialog is always reaped before this returns.
Result<std::string> esChooseFile(bool xmlOnly, const FileChooserOptions& options = {});

// The kind code of a chosen file by its name and bytes: "1" PDF, "7" Word,
// "5" Excel, "9" XML; empty when the file cannot be taken.
std::string esFileKind(std::string_view name, std::string_view bytes);

class esFileSession {
  public:
    // No working folder yet; esChooseFile as the chooser.
    esFileSession();
    ~esFileSession();
    esFileSession(const esFileSession&) = delete;
    esFileSession& operator=(const esFileSession&) = delete;

    // Answers one request of the connection (the reply forms of handleESignerRequest).
    Json handle(const Json& request, TokenService& svc);
    // Deletes the working folder with its copy and forgets the copy.
    void close();

    // The working folder, empty while there is none.
    const std::string& workingFolder() const { return folder_; }

    FileChooser chooser;
    // Where working folders are made (the system's temporary folder).
    std::string tempParent;
    // Passed on to handleESignerRequest.
    ESignerHooks hooks;

  private:
    Json chooseFile(const std::string& code);
    Json signFile(const Json& request, const std::string& code, TokenService& svc);

    std::string folder_;
    std::map<std::string, Bytes> copies_;  // full path of the copy → its bytes
};

}  // namespace quilla
