#include "bridges/vnpt/cms.hpp"

#include "support/der.hpp"
#include "support/digest.hpp"

namespace quilla {

namespace {

// An item from an element object, when its "data" is a non-empty string.
bool itemFromObject(const Json& object, std::vector<cmsItemToSign>& items) {
    auto data = object.find("data");
    if (data == object.end() || !data->is_string() || data->get_ref<const std::string&>().empty()) {
        return false;
    }
    auto type = object.find("type");
    bool detached = type != object.end() && type->is_string() &&
                    type->get_ref<const std::string&>() == "cmsdetached";
    items.push_back({data->get<std::string>(), detached});
    return true;
}

}  // namespace

void extractCMSString(const Json& element, std::vector<cmsItemToSign>& items) {
    if (element.is_object()) {
        itemFromObject(element, items);
        return;
    }
    if (element.is_string()) {
        const std::string& text = element.get_ref<const std::string&>();
        auto inner = parseJson(text);
        if (inner && inner->is_object() && itemFromObject(*inner, items)) {
            return;
        }
        items.push_back({text, false});
    }
    // Numbers, booleans, null and arrays add nothing.
}

std::vector<cmsItemToSign> parseCMSItems(const Json& argument) {
    std::vector<cmsItemToSign> items;
    const Json* list = &argument;
    Json decoded;
    if (argument.is_string()) {
        const std::string& text = argument.get_ref<const std::string&>();
        auto parsed = parseJson(text);
        if (!parsed || !parsed->is_array()) {
            items.push_back({text, false});
            return items;
        }
        decoded = std::move(*parsed);
        list = &decoded;
    }
    if (!list->is_array()) {
        return items;
    }
    for (const auto& element : *list) {
        extractCMSString(element, items);
    }
    return items;
}

namespace {

const Bytes& oidData() {
    static const Bytes oid = der::objectIdentifier({1, 2, 840, 113549, 1, 7, 1});
    return oid;
}

const Bytes& sha256Algorithm() {
    static const Bytes alg =
        der::sequence({der::objectIdentifier({2, 16, 840, 1, 101, 3, 4, 2, 1}), der::null()});
    return alg;
}

// The issuer Name and the serial number INTEGER of a certificate, each as
// its whole encoding in the certificate.
struct IssuerAndSerial {
    std::span<const uint8_t> issuer;
    std::span<const uint8_t> serial;
};

Result<IssuerAndSerial> issuerAndSerial(const Bytes& certificate) {
    auto bad = [] { return fail("cms: malformed certificate"); };
    std::span<const uint8_t> in(certificate);
    auto cert = der::read(in);
    if (!cert || cert->tag != der::kSequence || !in.empty()) {
        return bad();
    }
    std::span<const uint8_t> certBody = cert->content;
    auto tbs = der::read(certBody);
    if (!tbs || tbs->tag != der::kSequence) {
        return bad();
    }
    std::span<const uint8_t> fields = tbs->content;
    auto first = der::read(fields);
    if (first && first->tag == der::contextConstructed(0)) {  // version
        first = der::read(fields);
    }
    if (!first || first->tag != der::kInteger) {
        return bad();
    }
    auto signature = der::read(fields);
    auto issuer = der::read(fields);
    if (!signature || signature->tag != der::kSequence || !issuer ||
        issuer->tag != der::kSequence) {
        return bad();
    }
    return IssuerAndSerial{issuer->whole, first->whole};
}

}  // namespace

Result<Bytes> buildCMSPKCS7(const Bytes& content, const Bytes& certificateDer,
                            const CMSDigestSigner& sign) {
    return buildCMSPKCS7(content, certificateDer, sign, std::chrono::system_clock::now());
}

Result<Bytes> buildCMSPKCS7(const Bytes& content, const Bytes& certificateDer,
                            const CMSDigestSigner& sign,
                            std::chrono::system_clock::time_point signingTime) {
    auto signer = issuerAndSerial(certificateDer);
    if (!signer) {
        return std::unexpected(signer.error());
    }
    Bytes messageDigest = sha256(std::span<const uint8_t>(content));

    // Content type, message digest, signing time; sorted as a DER SET OF they
    // come out as content type, signing time, message digest.
    auto attribute = [](const Bytes& type, const Bytes& value) {
        return der::sequence({type, der::tlv(der::kSet, value)});
    };
    std::vector<Bytes> attributes = {
        attribute(der::objectIdentifier({1, 2, 840, 113549, 1, 9, 3}), oidData()),
        attribute(der::objectIdentifier({1, 2, 840, 113549, 1, 9, 4}),
                  der::octetString(messageDigest)),
        attribute(der::objectIdentifier({1, 2, 840, 113549, 1, 9, 5}), der::time(signingTime)),
    };
    Bytes signedAttributes = der::setOf(std::move(attributes));
    Bytes attributesDigest = sha256(std::span<const uint8_t>(signedAttributes));

    auto signature = sign(attributesDigest);
    if (!signature) {
        return std::unexpected(signature.error());
    }

    // In the SignerInfo the same attributes travel as [0] IMPLICIT.
    signedAttributes[0] = der::contextConstructed(0);
    Bytes signerInfo = der::sequence({
        der::smallInteger(1),
        der::sequence({signer->issuer, signer->serial}),
        sha256Algorithm(),
        signedAttributes,
        der::sequence({der::objectIdentifier({1, 2, 840, 113549, 1, 1, 1}), der::null()}),
        der::octetString(*signature),
    });
    Bytes encapsulated =
        der::sequence({oidData(), der::tlv(der::contextConstructed(0), der::octetString(content))});
    Bytes signedData = der::sequence({
        der::smallInteger(1),
        der::tlv(der::kSet, sha256Algorithm()),
        encapsulated,
        der::tlv(der::contextConstructed(0), certificateDer),
        der::tlv(der::kSet, signerInfo),
    });
    return der::sequence({der::objectIdentifier({1, 2, 840, 113549, 1, 7, 2}),
                          der::tlv(der::contextConstructed(0), signedData)});
}

}  // namespace quilla
