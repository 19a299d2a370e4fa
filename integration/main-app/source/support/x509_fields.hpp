// Reading common fields of X.509 certificates with OpenSSL.
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/openssl_handles.hpp"
#include "support/strings.hpp"
#include "support/timefmt.hpp"

namespace quilla {

// The string's text in UTF-8; empty when OpenSSL cannot convert it.
std::string asn1StringUtf8(const ASN1_STRING* s);

// The serial number in upper-case hexadecimal without leading zeros ("0" for
// zero, a leading "-" for a negative one); empty when it cannot be read.
std::string certificateSerialHex(const X509* cert);

// The serial number in decimal ("-" first for a negative one); empty when it
// cannot be read.
std::string certificateSerialDecimal(const X509* cert);

// The certificate's DER encoding; empty when it cannot be encoded.
Bytes certificateDer(X509* cert);

// The values of one attribute type (NID_organizationName, ...) of a name, in order.
std::vector<std::string> nameValues(const X509_NAME* name, int nid);
// The common name of the certificate's subject (the last one when there are several).
std::string subjectCommonName(X509* cert);

// A distinguished name in the RFC 2253 string form (last RDN first, special
// characters escaped, UTF-8 text left as it is).
std::string nameRfc2253(const X509_NAME* name);

// Parses a DER certificate; nullptr when it does not parse or bytes follow it.
X509Ptr parseCertificateDer(const Bytes& der);

// A certificate time (UTCTime or GeneralizedTime), any year 0000 to 9999.
Result<Seconds> asn1TimePoint(const ASN1_TIME* t);

}  // namespace quilla
