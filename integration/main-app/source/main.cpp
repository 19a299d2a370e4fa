// oru-desktop: the signing agent.
#include <string_view>

#include "service/local_api.hpp"
#include "support/child_process.hpp"
#include "token/token_worker.hpp"

int main(int argc, char** argv) {
    quilla::ignoreSigpipe();
    // Start-up, in this order:
    // 1. "--token-worker" (exactly one argument): the process is a token worker.
    if (argc == 2 && std::string_view(argv[1]) == "--token-worker") {
        quilla::runTokenWorker();
    }
    // 2. The parent watch (QUILLA_PARENT_PID).
    quilla::watchAppParent();
    // 3. The smart-card reader watcher.
    // 4. The token service (globalTokenSvc) with the brand driver path.
    // 5. The plugin bridges: eSigner, MISA, VNPT-CA, S-Invoice (each starts its
    //    own listeners and never stops the start-up).
    // 6. The local API; it returns only when its port could never be opened.
    quilla::startServer(quilla::kAPIPort);
    return 1;
}
