// The server's TLS identity: a certificate and its RSA private key in one PEM
// file ("Server.pem" in the install directory). These helpers create a
// self-signed certificate and its files, read a certificate file back with
// a description of the certificate, give the certificate part of a file as
// PEM text and turn an uploaded PKCS#12 file into the PEM file.
//
// Nothing here logs; callers log and report the result record. Files that
// hold a private key are written mode 0600 through a temporary file and a
// rename, so a failure leaves the old file as it was. Every read and write
// of a file takes that file's lock (common/filelock.h).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace kwq {

// The out-record of every certificate helper. Callers build it with code 0
// and empty texts; the helpers only fill it.
struct CertificateResult {
    std::int32_t code = 0;   // 0 = no failure; else errno of a failed file operation, or 1
    std::string message;     // failure text, empty when none
    std::int32_t version = 0;  // version field as stored (2 for X.509 v3)
    std::int32_t serial = 0;   // serial number; -1 when it does not fit 32 bits
    std::string issuer;        // one-line form "/C=../CN=..", at most 255 characters
    std::string sigAlgorithm;  // long name, e.g. "sha256WithRSAEncryption"
    std::string validFrom;     // "%Y:%m:%d:%H:%M:%S", UTC
    std::string validTo;
};

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// Records the common name of a created or imported certificate as the
// certificate host name (the application context's registry value).
using CertHostNameRecorder = std::function<void(const std::string& hostName)>;

// Builds a self-signed X.509 v3 certificate with a new 2048-bit RSA key,
// valid for 3650 days from now, signed with SHA-256. `serverName` (may be
// null) becomes the Netscape SSL server name extension. 0 on success (the
// out-arguments are set), 1 on failure (`code` 1 and `message`).
int makeCertificate(CertificateResult& result, X509Ptr& certificate, EvpPkeyPtr& key, const std::string& commonName,
                    const char* serverName);

// Creates directory + "Server.pem" (text dump, certificate, PKCS#8 key) and
// directory + "Server.crt" (certificate only). `directory` ends with its
// separator. 0 on success, -1 on failure (`code` and `message` set).
int createSelfSignedCertificateFiles(CertificateResult& result, const std::string& hostName,
                                     const std::string& directory, const CertHostNameRecorder& recordHostName = {});

// Reads a PEM file that must hold a certificate and a private key; fills the
// description. 0 on success, 1 on failure.
int loadCertificateFile(CertificateResult& result, const std::string& path);

// Fills version, serial, issuer, sigAlgorithm, validFrom and validTo. A time
// that cannot be read leaves its text empty. Returns 0.
int readCertificateInfo(CertificateResult& result, const X509* certificate);

// Seconds since 1970 (UTC) of an ASN.1 UTCTime (two-digit years 00-69 are
// 2000-2069, 70-99 are 1970-1999) or GeneralizedTime; -1 when the text is
// shorter than 10 characters or not a time.
std::time_t asn1TimeToTime(const ASN1_TIME* time);

// The certificate of a PEM file, written anew as PEM text. 0 on success, 1 on
// failure.
int certificateFileToPem(CertificateResult& result, const std::string& path, std::string& pem);

// Stores an uploaded PEM file at `targetPath` (mode 0600): all its bytes as
// they came (a text dump, further certificates), lines ending in CR LF. The
// first certificate and the first private key of the bytes must be there
// and belong together; an encrypted key is not read. 0 on success; 1 when
// the content is refused ("Invalid X.509 Certificate", "No or invalid
// private key", "The private key does not belong to the certificate."),
// -1 when the file cannot be written ("cannot write certificate file " +
// path); the old file stays whole on every failure. The certificate's
// common name is recorded once the file is in place.
int storePemFile(CertificateResult& result, const std::string& data, const std::string& targetPath,
                 const CertHostNameRecorder& recordHostName = {});

// Turns DER PKCS#12 bytes into a PEM file (certificate, then the unencrypted
// PKCS#8 key; chain certificates are dropped). 0 on success; -3 the bytes
// are no PKCS#12, -4 they cannot be opened with the password, -1 no
// certificate or the file cannot be written, -2 no private key or one that
// does not belong to the certificate.
int importPfx(CertificateResult& result, const unsigned char* data, std::size_t length, const std::string& password,
              const std::string& targetPath, const CertHostNameRecorder& recordHostName = {});

}  // namespace kwq
