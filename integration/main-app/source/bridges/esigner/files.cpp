/*
 * Dispatches a connection's requests by CODE: choosing commands take in a file, the signing
 * command signs one taken in earlier, and the rest go to handleESignerRequest. Choosing runs the
 * dialog, reads the file within limits, derives its kind, writes a copy into a fresh folder and
 * remembers path and bytes in copies_. Signing finds those bytes by the path the page sends back,
 * so a file must be chosen first on the same connection. The bytes in memory are what gets signed;
 * a signed PDF then replaces both them and the copy on disk.
 */
#include "bridges/esigner/files.hpp"

#include <fcntl.h>

#include <map>

#include "platform/child_process.hpp"
#include "platform/prompt_tools.hpp"
#include "support/codec.hpp"
#include "support/files.hpp"

namespace quilla {

namespace {

constexpr size_t kChooserOutputLimit = 64 << 10;

bool isPdf(std::string_view bytes) {
    return bytes.size() > 4 && bytes.starts_with("%PDF-");
}

// ".pdf" of "a.b.PDF", in lower case; empty without a dot in the last part.
std::string extensionLower(std::string_view path) {
    std::string name = lastPathElement(path);
    size_t dot = name.find_last_of('.');
    return dot == std::string_view::npos ? "" : toLowerAscii(name.substr(dot));
}

std::string_view view(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Json fileChoiceReply(const std::string& code, const std::string& kind, const std::string& path,
                     std::string_view name) {
    std::map<std::string, Json> reply{{"CODE", code},
                                      {"SUCCESS", "TRUE"},
                                      {"TKHAI_FORMAT", kind},
                                      {"FULL_PATH_URL", path},
                                      {"FILE_NAME", std::string(name)}};
    return sortedObject(reply);
}

// The copy, mode 0600, created anew in the session's own folder.
Status writeCopy(const std::string& path, std::string_view data) {
    // O_EXCL makes an existing name an error instead of overwriting it, and O_NOFOLLOW refuses a
    // symbolic link as the last part of the path.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return fail(errnoError("open " + path, errno));
    }
    if (auto s = writeAll(fd.get(), data); !s) {
        return s;
    }
    // Closed by hand because a write error may show up only at close; release() gives up ownership
    // first, so the destructor does not close the descriptor again.
    if (::close(fd.release()) != 0) {
        return fail(errnoError("close " + path, errno));
    }
    return {};
}

}  // namespace

Result<std::string> esChooseFile(bool xmlOnly, const FileChooserOptions& options) {
    ChildOptions child;
    child.program = promptTools().dialogTool;
    child.args = fileChooserArgs(xmlOnly);
    child.out = Stream::Pipe;
    child.err = Stream::Null;
    auto run = runProgram(child, "", options.deadline, kChooserOutputLimit);
    if (!run || !run->status.success()) {
        return fail(kESChooserCancelled);
    }
    std::string path = std::move(run->out);
    // Only one trailing line feed is dropped, the one that ends the dialog's output, so a file
    // name that itself ends in a line feed keeps its own.
    if (path.ends_with('\n')) {
        path.pop_back();
    }
    return path;
}

// A PDF must have both the name and the "%PDF-" start: "scan.pdf" holding other bytes gives an
// empty kind. Word and Excel files go by extension alone, and XML by extension and size, with
// exactly 2097152 bytes still accepted.
std::string esFileKind(std::string_view name, std::string_view bytes) {
    std::string ext = extensionLower(name);
    if (ext == ".pdf") {
        return isPdf(bytes) ? "1" : "";
    }
    if (ext == ".doc") {
        return "7";
    }
    if (ext == ".xls") {
        return "5";
    }
    if (ext == ".xml") {
        return bytes.size() <= kESXmlFileMaxBytes ? "9" : "";
    }
    return "";
}

// The lambda is needed because esChooseFile has a second, defaulted parameter, which a
// std::function taking one bool cannot fill in.
esFileSession::esFileSession()
    : chooser([](bool xmlOnly) { return esChooseFile(xmlOnly); }),
      tempParent(tempDir()),
      hooks(defaultESignerHooks()) {}

esFileSession::~esFileSession() {
    close();
}

// May be called repeatedly: with no folder there is nothing to remove, and clearing folder_ keeps
// the destructor from deleting the same tree again.
void esFileSession::close() {
    if (!folder_.empty()) {
        removeTree(folder_);
        folder_.clear();
    }
    copies_.clear();
}

Json esFileSession::handle(const Json& request, TokenService& svc) {
    std::string code = esCode(request);
    if (code == "JFU_001" || code == "CHOOSE_FILE" || code == "JFU_PLUC_001") {
        return chooseFile(code);
    }
    if (code == "OFFLINE_SIGN_002") {
        return signFile(request, code, svc);
    }
    return handleESignerRequest(request, svc, nullptr, false, hooks);
}

Json esFileSession::chooseFile(const std::string& code) {
    const bool xmlOnly = code == "JFU_001";
    auto chosen = chooser(xmlOnly);
    if (!chosen) {
        return esFailure(code, chosen.error().text());
    }
    // Checked without following a link and without blocking on a FIFO or a
    // device: the path came from a dialog, the file from anyone.
    auto opened = openRegularFile(*chosen);
    if (!opened) {
        bool special = opened.error().code(kOpenFileDomain) == kOpenFileNotRegular;
        return esFailure(code, special ? kESNotRegular : kESCannotOpen);
    }
    if (opened->size > kESFileMaxBytes) {
        return esFailure(code, kESNotRegular);
    }
    // The limit applies again while reading, since the file can grow after its size was taken.
    auto bytes = readAllLimited(opened->fd.get(), kESFileMaxBytes);
    opened->fd.reset();
    if (!bytes || bytes->empty()) {
        return esFailure(code, kESEmptyOrLarge);
    }
    std::string kind = esFileKind(*chosen, *bytes);
    // The dialog's filter is not relied on: under JFU_001 a PDF yields kind "1" and is refused
    // here, although CHOOSE_FILE would take it.
    if (kind.empty() || (xmlOnly && kind != "9")) {
        return esFailure(code, kESUnsupportedKind);
    }
    auto folder = createPrivateTempDir(tempParent, kESWorkingFolderPrefix);
    if (!folder) {
        return esFailure(code, kESNoWorkingCopy);
    }
    std::string name = lastPathElement(*chosen);
    std::string copy = *folder + "/" + name;
    if (auto written = writeCopy(copy, *bytes); !written) {
        removeTree(*folder);
        return esFailure(code, written.error().text());
    }
    // The former folder goes only after the new copy is complete, so a cancelled or failed choice
    // leaves the earlier file ready to sign. close() also empties copies_, hence the new entry is
    // added after it.
    close();
    folder_ = *folder;
    copies_.emplace(copy, stringToBytes(*bytes));
    return fileChoiceReply(code, kind, copy, name);
}

Json esFileSession::signFile(const Json& request, const std::string& code, TokenService& svc) {
    std::string path = esField(request, "URL_FILE_NAME");
    // The page's path serves only as a lookup key and must equal the FULL_PATH_URL of the reply
    // exactly; no other path is opened.
    auto it = copies_.find(path);
    if (it == copies_.end()) {
        return esFailure(code, kESChooseAgain);
    }
    std::string kind = esField(request, "LOAI_HSO");
    std::string ext = extensionLower(path);
    // LOAI_HSO uses other codes than esFileKind: "1" is a PDF here too, but "2" covers both Word
    // and Excel, which were reported as "7" and "5".
    bool pdf = kind == "1" && isPdf(view(it->second));
    bool detached = kind == "2" && (ext == ".doc" || ext == ".xls");
    if (!pdf && !detached) {
        return esFailure(code, kESSignableKinds);
    }
    Json reply = handleESignerRequest(request, svc, &it->second, pdf, hooks);
    if (!pdf || reply.value("SUCCESS", "") != "TRUE") {
        return reply;
    }
    auto signedPdf = base64Decode(reply.value("SIGNED_CONTENT", ""));
    if (!signedPdf) {
        return esFailure(code, kESBadSignedPDF);
    }
    if (auto saved = writeFileAtomic(path, view(*signedPdf)); !saved) {
        return esFailure(code, kESCannotSavePDF);
    }
    // Replaced only once the disk copy is saved, so a failed save leaves the former bytes in
    // place. Signing the same path again starts from the signed PDF.
    it->second = std::move(*signedPdf);
    return reply;
}

}  // namespace quilla
