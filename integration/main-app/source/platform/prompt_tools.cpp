#include "platform/prompt_tools.hpp"

#include <sys/stat.h>

#include <mutex>

#include "platform/own_executable.hpp"
#include "support/files.hpp"
#include "support/strings.hpp"

namespace quilla {

namespace {

constexpr const char* kPromptProgram = "native-prompt";
constexpr const char* kInstalledPromptProgram = "/opt/quillasign/bin/native-prompt";
constexpr const char* kZenity = "/usr/bin/zenity";
constexpr const char* kIdentityChooser = "Helpers/IdentityChooser";

std::mutex toolsMu;
std::optional<PromptTools> testTools;

std::string doubleBackslashes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace

PromptTools defaultPromptTools() {
    PromptTools t;
    if (auto dir = executableDir(); dir && !dir->empty()) {
        t.promptCandidates.push_back(*dir + "/" + kPromptProgram);
    }
    t.promptCandidates.push_back(kInstalledPromptProgram);
    t.dialogTool = kZenity;
    return t;
}

PromptTools promptTools() {
    {
        std::lock_guard lock(toolsMu);
        if (testTools) {
            return *testTools;
        }
    }
    return defaultPromptTools();
}

void setPromptToolsForTesting(std::optional<PromptTools> tools) {
    std::lock_guard lock(toolsMu);
    testTools = std::move(tools);
}

std::optional<std::string> findPromptProgram() {
    for (const std::string& candidate : promptTools().promptCandidates) {
        struct stat st {};
        if (!candidate.empty() && candidate.front() == '/' && ::stat(candidate.c_str(), &st) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

Result<std::string> identityChooserPath() {
    if (std::string set = promptTools().identityChooser; !set.empty()) {
        return set;
    }
    auto dir = executableDir();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    // The parent of the agent's folder; "/" is its own parent.
    std::string parent = dir->substr(0, dir->find_last_of('/'));
    return parent + "/" + kIdentityChooser;
}

std::string escapeDialogMarkup(std::string_view text) {
    return doubleBackslashes(escapeMarkup(text));
}

std::string escapeDialogMnemonic(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '_') {
            out += '_';
        }
        out += c;
    }
    return doubleBackslashes(out);
}

std::vector<std::string> pinDialogArgs(std::string_view company, std::string_view taxCode) {
    std::string text = "Nhập mã PIN Token cho ";
    text += company;
    text += " (";
    text += taxCode;
    text += "):";
    return {"--entry",
            "--hide-text",
            "--title=QuillaSign - Nhập mã PIN",
            "--text=" + escapeDialogMnemonic(text),
            "--ok-label=Xác nhận",
            "--cancel-label=Hủy"};
}

std::vector<std::string> alertDialogArgs(std::string_view title, std::string_view message) {
    return {"--error", "--title=QuillaSign",
            "--text=<b>" + escapeDialogMarkup(title) + "</b>\n\n" + escapeDialogMarkup(message),
            "--ok-label=Đóng"};
}

}  // namespace quilla

namespace quilla {

std::vector<std::string> fileChooserArgs(bool xmlOnly) {
    if (xmlOnly) {
        return {"--file-selection", "--title=Chọn tệp XML cho yêu cầu ký của website",
                "--file-filter=XML | *.[xX][mM][lL]"};
    }
    return {"--file-selection", "--title=Chọn tài liệu cho yêu cầu ký của website"};
}

}  // namespace quilla
