// The signing commands of the VNPT-CA bridge, each a branch of handleCommand.
#pragma once

#include "bridges/vnpt/commands.hpp"

namespace quilla {

// "1", "signpdf", "5", "signhash".
vnptReply vnptSignHashOrPDF(vnptSession& session, const vnptRequest& request, TokenService& svc,
                            const VNPTHooks& hooks);
// "2", "signxml".
vnptReply vnptSignXML(vnptSession& session, const vnptRequest& request, TokenService& svc,
                      const VNPTHooks& hooks);
// "10", "signcms" and the other batch names.
vnptReply vnptSignCMS(vnptSession& session, const vnptRequest& request, TokenService& svc,
                      const VNPTHooks& hooks);

}  // namespace quilla
