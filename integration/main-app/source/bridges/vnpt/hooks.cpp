/*
 * Fills the hook table with thin lambdas over the agent's real certificate lookup, PIN prompt, PDF
 * helper and XML signer. Building the table calls none of them: each runs when a command invokes
 * its hook. The lambdas capture nothing, so one table can serve many connections.
 */
#include "bridges/vnpt/commands.hpp"

#include "bridges/common/invoice_xml.hpp"
#include "bridges/misa/commands.hpp"
#include "service/pdf_helper_client.hpp"

namespace quilla {

VNPTHooks defaultVNPTHooks() {
    VNPTHooks h;
    h.tokenPresent = [](TokenService& svc) { return !getActiveCertificatesMac(svc).empty(); };
    h.promptPINAndSign = [](const std::string& company, const std::string& taxCode,
                            const std::string& purpose, const std::string& mode,
                            const SignWithPIN& sign) {
        return promptPINAndSign(company, taxCode, purpose, mode, sign);
    };
    h.signPDF = [](const Bytes& pdf, X509* certificate, InvoiceSigner& signer) {
        // Fields other than the page keep the defaults of PDFOptions.
        PDFOptions options;
        options.Page = 1;
        return signPDFWithOptions(pdf, certificate, signer, options);
    };
    h.signXML = [](std::string_view xml, InvoiceSigner& signer, X509* certificate) {
        return signMISAXMLInternal(xml, signer, certificate);
    };
    return h;
}

}  // namespace quilla
