// oru-desktop: the signing agent.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "bridges/esigner/listener.hpp"
#include "bridges/misa/listener.hpp"
#include "bridges/sinvoice/listener.hpp"
#include "bridges/vnpt/commands.hpp"
#include "platform/child_process.hpp"
#include "platform/process_setup.hpp"
#include "service/local_api.hpp"
#include "service/xml/libxml2.hpp"
#include "support/heap_trim.hpp"
#include "support/log.hpp"
#include "support/memory_budget.hpp"
#include "support/ssl_on_demand.hpp"
#include "token/embedded_driver.hpp"
#include "token/pcsc_status.hpp"
#include "token/services.hpp"
#include "token/token_worker.hpp"

int main(int argc, char** argv) {
    quilla::ignoreSigpipe();
    // Start-up, in this order:
    // 1. "--token-worker" (exactly one argument): the process is a token worker.
    if (argc == 2 && std::string_view(argv[1]) == "--token-worker") {
        quilla::runTokenWorker();
    }
    // Descriptors left open by the program that started the agent are not
    // its own; and many local connections need more than the usual 1,024.
    quilla::closeInheritedDescriptors();
    // A burst of connections must not leave the allocator holding its memory.
    quilla::limitHeapArenas();
    if (auto limit = quilla::raiseOpenFilesLimit(); !limit) {
        quilla::logf("open-files limit unchanged: %s", limit.error().text().c_str());
    }
    // The libraries that the agent uses and a worker never does, opened now,
    // while descriptors are plenty: opening one later could meet a process
    // whose descriptors are all held by connections. One that fails here is
    // tried again by the first request that needs it.
    for (auto open : {quilla::openTlsLibrary, quilla::openLibXml2}) {
        if (auto opened = open(); !opened) {
            quilla::logf("%s", opened.error().text().c_str());
        }
    }
    // The memory budget of request bodies and messages (QUILLA_MEMORY_BUDGET_MB),
    // read now so that a setting is reported at start.
    quilla::MemoryBudget::process();
    // 2. The parent watch (QUILLA_PARENT_PID).
    quilla::watchAppParent();
    // 3. The smart-card reader watcher.
    std::thread([] { quilla::watchSmartCards(); }).detach();
    // 4. The token service with the brand driver path, kept in globalTokenSvc
    //    before anything below can use it; it starts its status poller.
    quilla::globalTokenSvc = quilla::TokenService::NewTokenService(quilla::FindEmbeddedDriver());
    // 5. The plugin bridges, each with globalTokenSvc, in this order: eSigner,
    //    MISA, VNPT-CA, S-Invoice. Each starts its own listeners; a port that
    //    cannot be opened never stops the start-up.
    quilla::StartESignerWebSocketBridge(quilla::globalTokenSvc);
    quilla::StartMISABridge(quilla::globalTokenSvc);
    quilla::StartVNPTBridge(quilla::globalTokenSvc);
    quilla::StartSinvoiceBridge(quilla::globalTokenSvc);
    // 6. The local API; it returns only when its port could never be opened.
    //    The background tasks never end, so the process ends here at once,
    //    without running destructors under their feet.
    quilla::startServer(quilla::kAPIPort);
    std::fflush(nullptr);
    std::_Exit(1);
}
