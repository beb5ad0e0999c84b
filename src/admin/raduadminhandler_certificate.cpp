// The administration methods for the server certificate. The certificate
// tools do the work under the file's lock; these methods choose the file,
// convert the interface's text forms and turn the results into answers.
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "admin/adminconnection.h"
#include "admin/raduadminhandler.h"
#include "admin/textforms.h"
#include "appcontext/appcontexttsgw.h"
#include "common/certificatetools.h"
#include "common/log.h"
#include "common/logtext.h"
#include "platform/system.h"

namespace kwq {

namespace {

KWQ_LOGGER("AdminIF")

// Host names are held in buffers of 1024 bytes with their terminating zero.
constexpr std::size_t kHostNameLimit = 1023;

// The host name of a new certificate, read as UTF-8 as a Thrift client
// writes it. A certificate names its host as a DNS name, which is ASCII (an
// international name in its ASCII form): a character outside ASCII is
// refused rather than carried into the certificate as something else.
std::string certificateHostName(const std::string& field) {
    const std::string what = "hostName of createselfSignedCertificate";
    const std::wstring name = readUtf8Text(field, what);
    const auto outside =
        std::find_if(name.begin(), name.end(), [](wchar_t c) { return static_cast<std::uint32_t>(c) > 0x7F; });
    if (outside != name.end()) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*outside));
        throw std::invalid_argument("The " + what + " holds the character " + code + " at position " +
                                    std::to_string(outside - name.begin() + 1) +
                                    ", outside ASCII: a certificate's host name is ASCII (an international name is "
                                    "given in its ASCII form).");
    }
    return field;
}

}  // namespace

CertHostNameRecorder RADUAdminHandler::recordHostName() {
    return [this](const std::string& name) { context_.writeCertHostName(name); };
}

std::string RADUAdminHandler::certificatePath() const { return context_.getCertificateDir() + "Server.pem"; }

void RADUAdminHandler::createselfSignedCertificate(std::string& result, const std::string& hostName) {
    requireLogon();
    std::string host = certificateHostName(hostName);
    if (host.empty()) host = platform::computerName();
    if (host.size() > kHostNameLimit) {
        result = "The host name is longer than " + std::to_string(kHostNameLimit) + " bytes.";
        return;
    }
    // The tool records the host name once the new files are in place.
    CertificateResult outcome;
    const int rc = createSelfSignedCertificateFiles(outcome, host, context_.getCertificateDir(),
                                                    recordHostName());
    result = rc == -1 ? outcome.message : std::string();
    if (rc == -1) {
        LOG4CPLUS_WARN(logger(), "no self-signed certificate for " << session_->peer() << ": " << outcome.message);
    } else {
        LOG4CPLUS_INFO(logger(), "new self-signed certificate for " << loggedTextUtf8(host) << " made for "
                                                                   << session_->peer());
    }
}

void RADUAdminHandler::uploadGivenPem(std::string& result, const std::string& pemFile) {
    requireLogon();
    const auto bytes = readBase64File(pemFile, "pemFile of uploadGivenPem");
    const std::string path = certificatePath();
    CertificateResult outcome;
    const int rc = storePemFile(outcome, std::string(bytes.begin(), bytes.end()), path,
                                recordHostName());
    if (rc == -1) LOG4CPLUS_ERROR(logger(), "Cannot write Certificate File " << path);
    if (rc == 0) LOG4CPLUS_INFO(logger(), "certificate uploaded by " << session_->peer() << " stored in " << path);
    result = rc == 0 ? std::string() : outcome.message;
}

void RADUAdminHandler::uploadGivenPfx(std::string& result, const std::string& pfxFile, const std::string& password) {
    requireLogon();
    const auto bytes = readBase64File(pfxFile, "pfxFile of uploadGivenPfx");
    requireNoNul(password, "password of uploadGivenPfx");
    const std::string path = certificatePath();
    CertificateResult outcome;
    const int rc = importPfx(outcome, bytes.data(), bytes.size(), password, path, recordHostName());
    if (rc == 0) LOG4CPLUS_INFO(logger(), "PKCS#12 file uploaded by " << session_->peer() << " stored in " << path);
    result = rc == 0 ? std::string() : outcome.message;
}

void RADUAdminHandler::getCertificateInfo(kwqgateway::CertInfo& result) {
    requireLogon();
    result = kwqgateway::CertInfo();
    CertificateResult info;
    if (loadCertificateFile(info, certificatePath()) != 0) {
        result.error = 1;
        return;
    }
    result.error = 0;
    result.version = info.version;
    result.serialNumber = info.serial;
    result.issuerName = info.issuer;
    result.alogoUsed = info.sigAlgorithm;
    result.activationDate = info.validFrom;
    result.expireDate = info.validTo;
    result.certHostName = context_.readCertHostName();
}

void RADUAdminHandler::downloadCertificate(std::string& result) {
    requireLogon();
    CertificateResult outcome;
    std::string pem;
    if (certificateFileToPem(outcome, certificatePath(), pem) != 0) {
        result.clear();
        return;
    }
    result = toBase64File(std::vector<std::uint8_t>(pem.begin(), pem.end()));
}

}  // namespace kwq
