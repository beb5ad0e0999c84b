#include "common/certificatetools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include "common/filelock.h"

namespace kwq {

namespace {

// Values of the self-signed certificate's names besides the common name.
constexpr const char* kCountry = "DE";
constexpr const char* kState = "Hessen";
constexpr const char* kLocality = "Frankfurt am Main";
constexpr const char* kOrganisation = "Veldmark";
constexpr const char* kEmail = "gateway@veldmark.invalid";

constexpr long kValidityDays = 3650;  // 315,360,000 seconds

// OpenSSL keeps failures in a per-thread queue that the TLS code of the
// same thread would read later; every helper leaves it empty.
struct ErrorQueueCleaner {
    ErrorQueueCleaner() = default;
    ErrorQueueCleaner(const ErrorQueueCleaner&) = delete;
    ErrorQueueCleaner& operator=(const ErrorQueueCleaner&) = delete;
    ~ErrorQueueCleaner() { ERR_clear_error(); }
};

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

const char* const kKeyMismatch = "The private key does not belong to the certificate.";

int fail(CertificateResult& result, std::int32_t code, std::string message, int rc) {
    result.code = code;
    result.message = std::move(message);
    return rc;
}

// A key is only ever read without a password; never ask on a terminal.
int noPassword(char*, int, int, void*) { return -1; }

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The files are text files with CR LF line ends. A line that already ends
// in CR LF keeps it (no CR CR LF).
std::string withCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n' && (out.empty() || out.back() != '\r')) out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

std::string lastErrorReason() {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    return reason ? reason : "unknown error";
}

// A file written beside its target and renamed over it on commit; removed
// when it is dropped uncommitted. The target stays as it was until then.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile() { discard(); }

    // The temporary file is created 0600 whatever the final mode: nobody
    // else can open it while it is written.
    bool open(const std::string& target, mode_t mode) {
        target_ = target;
        mode_ = mode;
        const auto slash = target.find_last_of('/');
        const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
        std::random_device rd;
        temp_ = dir + "." + name + ".tmp" + std::to_string(rd()) + std::to_string(::getpid());
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return fd_ >= 0;
    }

    bool write(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return ::fsync(fd_) == 0;
    }

    bool commit() {
        const int fd = fd_;
        fd_ = -1;
        // The final mode exactly, whatever the umask.
        if (::fchmod(fd, mode_) != 0) {
            ::close(fd);
            return false;
        }
        if (::close(fd) != 0) return false;
        if (::rename(temp_.c_str(), target_.c_str()) != 0) return false;
        temp_.clear();
        return true;
    }

private:
    void discard() {
        const int err = errno;
        if (fd_ >= 0) ::close(fd_);
        if (!temp_.empty()) ::unlink(temp_.c_str());
        fd_ = -1;
        temp_.clear();
        errno = err;
    }

    std::string target_;
    std::string temp_;
    mode_t mode_ = 0600;
    int fd_ = -1;
};

// A second link to a file that is about to be replaced, so that it can be
// put back; removed when it is dropped. A file that does not exist is kept
// as none: putting it back removes the new one.
class KeptFile {
public:
    KeptFile() = default;
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;
    ~KeptFile() {
        const int err = errno;
        if (!link_.empty()) ::unlink(link_.c_str());
        errno = err;
    }

    bool keep(const std::string& path) {
        path_ = path;
        std::random_device rd;
        const auto slash = path.find_last_of('/');
        link_ = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".kept" + std::to_string(rd()) +
                std::to_string(::getpid());
        if (::link(path.c_str(), link_.c_str()) == 0) return true;
        const bool missing = errno == ENOENT;
        link_.clear();
        return missing;
    }

    // Puts the kept file back in place (or removes the file when there was
    // none). Should that fail too, the kept file stays under its own name,
    // so that nothing is lost.
    void restore() {
        if (link_.empty()) {
            ::unlink(path_.c_str());
        } else {
            ::rename(link_.c_str(), path_.c_str());
            link_.clear();
        }
    }

private:
    std::string path_;
    std::string link_;
};

// Reads a whole file; fills the result on failure as the load functions
// report it.
bool readFile(CertificateResult& result, const std::string& path, std::string& data) {
    std::lock_guard<std::mutex> lock(fileLock(path));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fail(result, errno, "Could not open file " + path, 1);
        return false;
    }
    data.clear();
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    const bool readError = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (readError) {
        fail(result, err, "Could not open file " + path, 1);
        return false;
    }
    if (data.empty()) {
        fail(result, 1, "Improper File Length: Zero", 1);
        return false;
    }
    return true;
}

X509Ptr parseCertificate(const std::string& data) {
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr));
}

// The first private key of the bytes; an encrypted one is not read (never
// asks for a password).
EvpPkeyPtr parsePrivateKey(const std::string& data) {
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) return nullptr;
    return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
}

bool keyBelongsToCertificate(X509* certificate, EVP_PKEY* key) {
    return X509_check_private_key(certificate, key) == 1;
}

std::string certificatePem(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
    return bioText(bio.get());
}

std::string privateKeyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    return bioText(bio.get());
}

void recordCommonName(X509* certificate, const CertHostNameRecorder& record) {
    if (!record) return;
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return;
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (n < 0) return;
    std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    record(name.substr(0, name.find('\0')));
}

bool addNameEntries(CertificateResult& result, X509_NAME* name, const std::string& commonName) {
    const std::pair<const char*, std::string> entries[] = {
        {"C", kCountry}, {"ST", kState}, {"L", kLocality}, {"O", kOrganisation}, {"CN", commonName}, {"emailAddress", kEmail},
    };
    for (const auto& [field, value] : entries) {
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()),
                                       -1, -1, 0) != 1) {
            fail(result, 1,
                 std::string("could not add attribute ") + field + " with value " + value + " to a X509_NAME_OBJECT", 1);
            return false;
        }
    }
    return true;
}

bool addExtension(CertificateResult& result, X509* certificate, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
    const bool ok = ext != nullptr && X509_add_ext(certificate, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!ok) fail(result, 1, std::string("could not add extension ") + OBJ_nid2sn(nid) + " with value " + value, 1);
    return ok;
}

// A random positive serial within 31 bits: a re-created certificate never
// repeats issuer and serial, and the serial still reads as a signed 32-bit
// value.
bool randomSerial(long& serial) {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    const unsigned long value = ((static_cast<unsigned long>(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) |
                                 bytes[3]) & 0x7FFFFFFFul;
    serial = value == 0 ? 1 : static_cast<long>(value);
    return true;
}

int digitsAt(const unsigned char* text, int pos, int count) {
    int value = 0;
    for (int i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::string timeText(const ASN1_TIME* time) {
    const std::time_t seconds = asn1TimeToTime(time);
    if (seconds == -1) return {};
    std::tm tm{};
    if (gmtime_r(&seconds, &tm) == nullptr) return {};
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y:%m:%d:%H:%M:%S", &tm);
    return buf;
}

// Decodes PKCS#12 in a library context of its own that also has the legacy
// provider (RC2 and the other old PBE algorithms of files made by older
// tools). It is the calling thread's default context for as long as this
// object lives; every object decoded in it must be freed before.
class Pkcs12DecodeContext {
public:
    Pkcs12DecodeContext() {
        ctx_ = OSSL_LIB_CTX_new();
        if (ctx_ == nullptr) return;
        defaultProvider_ = OSSL_PROVIDER_load(ctx_, "default");
        legacyProvider_ = OSSL_PROVIDER_load(ctx_, "legacy");  // optional: modern files need only the default
        ERR_clear_error();
        previous_ = OSSL_LIB_CTX_set0_default(ctx_);
    }
    ~Pkcs12DecodeContext() {
        if (ctx_ == nullptr) return;
        OSSL_LIB_CTX_set0_default(previous_);
        if (legacyProvider_) OSSL_PROVIDER_unload(legacyProvider_);
        if (defaultProvider_) OSSL_PROVIDER_unload(defaultProvider_);
        OSSL_LIB_CTX_free(ctx_);
    }
    Pkcs12DecodeContext(const Pkcs12DecodeContext&) = delete;
    Pkcs12DecodeContext& operator=(const Pkcs12DecodeContext&) = delete;

private:
    OSSL_LIB_CTX* ctx_ = nullptr;
    OSSL_LIB_CTX* previous_ = nullptr;
    OSSL_PROVIDER* defaultProvider_ = nullptr;
    OSSL_PROVIDER* legacyProvider_ = nullptr;
};

struct Pkcs12Deleter {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct X509StackDeleter {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

}  // namespace

int makeCertificate(CertificateResult& result, X509Ptr& certificate, EvpPkeyPtr& key, const std::string& commonName,
                    const char* serverName) {
    ErrorQueueCleaner clearErrors;
    EvpPkeyPtr newKey(EVP_RSA_gen(2048));  // public exponent 65537
    if (!newKey) return fail(result, 1, "Could not generate a RSA key", 1);

    X509Ptr cert(X509_new());
    if (!cert) return fail(result, 1, "Could not create new X509", 1);
    long serial = 0;
    if (!randomSerial(serial)) return fail(result, 1, "Could not create a serial number", 1);
    std::time_t at = std::time(nullptr);  // one instant for both ends of the validity
    if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
        X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &at) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidityDays, 0, &at) == nullptr ||
        X509_set_pubkey(cert.get(), newKey.get()) != 1) {
        return fail(result, 1, "Could not create new X509", 1);
    }

    X509_NAME* issuer = X509_NAME_new();
    if (issuer == nullptr) return fail(result, 1, "Could not create new X509", 1);
    const bool issuerOk = addNameEntries(result, issuer, commonName) && X509_set_issuer_name(cert.get(), issuer) == 1;
    X509_NAME_free(issuer);
    if (!issuerOk) {
        if (result.code == 0) fail(result, 1, "Could not create new X509", 1);
        return 1;
    }
    if (!addNameEntries(result, X509_get_subject_name(cert.get()), commonName)) return 1;

    if (serverName != nullptr && !addExtension(result, cert.get(), NID_netscape_ssl_server_name, serverName)) return 1;
    if (!addExtension(result, cert.get(), NID_key_usage, "Key Encipherment, Data Encipherment") ||
        !addExtension(result, cert.get(), NID_ext_key_usage, "TLS Web Server Authentication")) {
        return 1;
    }

    if (X509_sign(cert.get(), newKey.get(), EVP_sha256()) <= 0) return fail(result, 1, "", 1);
    certificate = std::move(cert);
    key = std::move(newKey);
    return 0;
}

int createSelfSignedCertificateFiles(CertificateResult& result, const std::string& hostName,
                                     const std::string& directory, const CertHostNameRecorder& recordHostName) {
    X509Ptr cert;
    EvpPkeyPtr key;
    if (makeCertificate(result, cert, key, hostName, hostName.c_str()) != 0) {
        if (result.code == 0) result.code = 1;
        return -1;
    }

    BioPtr dump(BIO_new(BIO_s_mem()));
    if (!dump || X509_print(dump.get(), cert.get()) != 1) return fail(result, 1, "Could not print the certificate", -1);
    const std::string certPem = certificatePem(cert.get());
    const std::string keyPem = privateKeyPem(key.get());
    if (certPem.empty() || keyPem.empty()) return fail(result, 1, "Could not encode the certificate", -1);

    // Both files are opened before either is replaced, so that a failure
    // leaves the old pair as it was.
    ErrorQueueCleaner clearErrors;
    const std::string pemPath = directory + "Server.pem";
    const std::string crtPath = directory + "Server" + ".crt";
    // Server.pem's lock covers the pair: Server.pem and Server.crt always
    // come from the same certificate.
    std::lock_guard<std::mutex> lock(fileLock(pemPath));
    ReplacementFile pemFile;
    ReplacementFile crtFile;
    auto fileFailure = [&](const std::string& path, const char* what) {
        const int err = errno != 0 ? errno : 1;
        return fail(result, err, "The file " + path + what, -1);
    };
    errno = 0;
    if (!pemFile.open(pemPath, 0600)) return fileFailure(pemPath, " was not opened\n");
    if (!crtFile.open(crtPath, 0644)) return fileFailure(crtPath, " was not opened\n");
    if (!pemFile.write(withCrLf(bioText(dump.get()) + certPem + keyPem))) return fileFailure(pemPath, " could not be written\n");
    if (!crtFile.write(withCrLf(certPem))) return fileFailure(crtPath, " could not be written\n");
    // Two renames cannot be one step: Server.crt goes first, and when
    // Server.pem then cannot follow, the old Server.crt (kept by a second
    // link) is put back, or the new one removed when there was none.
    KeptFile oldCrt;
    if (!oldCrt.keep(crtPath)) return fileFailure(crtPath, " could not be kept\n");
    if (!crtFile.commit()) return fileFailure(crtPath, " could not be written\n");
    if (!pemFile.commit()) {
        const int err = errno != 0 ? errno : 1;
        oldCrt.restore();
        errno = err;
        return fileFailure(pemPath, " could not be written\n");
    }

    recordCommonName(cert.get(), recordHostName);
    return 0;
}

int loadCertificateFile(CertificateResult& result, const std::string& path) {
    ErrorQueueCleaner clearErrors;
    std::string data;
    if (!readFile(result, path, data)) return 1;
    X509Ptr cert = parseCertificate(data);
    if (!cert) return fail(result, 1, "Invalid X.509 Certificate", 1);
    if (!parsePrivateKey(data)) return fail(result, 1, "No or invalid private key", 1);
    return readCertificateInfo(result, cert.get());
}

int readCertificateInfo(CertificateResult& result, const X509* certificate) {
    ErrorQueueCleaner clearErrors;
    result.version = static_cast<std::int32_t>(X509_get_version(certificate));

    std::int64_t serial = -1;
    if (ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(certificate)) != 1 || serial < INT32_MIN ||
        serial > INT32_MAX) {
        serial = -1;
    }
    result.serial = static_cast<std::int32_t>(serial);

    char issuer[256] = {};
    X509_NAME_oneline(X509_get_issuer_name(certificate), issuer, sizeof issuer);
    result.issuer = issuer;

    const ASN1_OBJECT* algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, X509_get0_tbs_sigalg(certificate));
    const int nid = OBJ_obj2nid(algorithm);
    if (nid != NID_undef) {
        result.sigAlgorithm = OBJ_nid2ln(nid);
    } else {
        char text[128] = {};
        OBJ_obj2txt(text, sizeof text, algorithm, 1);
        result.sigAlgorithm = text;
    }

    result.validFrom = timeText(X509_get0_notBefore(certificate));
    result.validTo = timeText(X509_get0_notAfter(certificate));
    return 0;
}

std::time_t asn1TimeToTime(const ASN1_TIME* time) {
    if (time == nullptr) return -1;
    const unsigned char* text = ASN1_STRING_get0_data(time);
    const int length = ASN1_STRING_length(time);
    if (text == nullptr || length < 10) return -1;

    std::tm tm{};
    int pos = 0;
    if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME) {
        if (length < 12) return -1;
        const int year = digitsAt(text, 0, 4);
        if (year < 0) return -1;
        tm.tm_year = year - 1900;
        pos = 4;
    } else {
        const int year = digitsAt(text, 0, 2);
        if (year < 0) return -1;
        tm.tm_year = year < 70 ? year + 100 : year;
        pos = 2;
    }
    const int month = digitsAt(text, pos, 2);
    const int day = digitsAt(text, pos + 2, 2);
    const int hour = digitsAt(text, pos + 4, 2);
    const int minute = digitsAt(text, pos + 6, 2);
    // Seconds are optional in BER times ("YYMMDDHHMMZ").
    int second = pos + 10 <= length ? digitsAt(text, pos + 8, 2) : -1;
    if (second < 0) second = 0;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second > 60) {
        return -1;
    }
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

int certificateFileToPem(CertificateResult& result, const std::string& path, std::string& pem) {
    ErrorQueueCleaner clearErrors;
    std::string data;
    if (!readFile(result, path, data)) return 1;
    X509Ptr cert = parseCertificate(data);
    if (!cert) return fail(result, 1, "Invalid X.509 Certificate", 1);
    pem = certificatePem(cert.get());
    if (pem.empty()) return fail(result, 1, "Invalid X.509 Certificate", 1);
    return 0;
}

int importPfx(CertificateResult& result, const unsigned char* data, std::size_t length, const std::string& password,
              const std::string& targetPath, const CertHostNameRecorder& recordHostName) {
    ERR_clear_error();
    ErrorQueueCleaner clearErrors;
    // Declared before the decoded objects so that it ends after them.
    Pkcs12DecodeContext decodeContext;

    if (data == nullptr || length == 0 || length > static_cast<std::size_t>(LONG_MAX)) {
        result.message = "Invalid PKCS#12 data";
        return -3;
    }
    const unsigned char* cursor = data;
    std::unique_ptr<PKCS12, Pkcs12Deleter> p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(length)));
    if (!p12) {
        result.message = lastErrorReason();
        return -3;
    }

    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawChain = nullptr;
    const int parsed = PKCS12_parse(p12.get(), password.c_str(), &rawKey, &rawCert, &rawChain);
    p12.reset();
    EvpPkeyPtr key(rawKey);
    X509Ptr cert(rawCert);
    std::unique_ptr<STACK_OF(X509), X509StackDeleter> chain(rawChain);  // dropped: only the server's own pair is kept
    if (parsed != 1) {
        result.message = lastErrorReason();
        return -4;
    }
    if (!cert) {
        result.message = "Certificate could not be loaded.";
        return -1;
    }
    if (!key) {
        result.message = "Private key could not be loaded.";
        return -2;
    }
    if (!keyBelongsToCertificate(cert.get(), key.get())) {
        result.message = kKeyMismatch;
        return -2;
    }

    const std::string certPem = certificatePem(cert.get());
    const std::string keyPem = privateKeyPem(key.get());
    if (certPem.empty()) {
        result.message = "Certificate could not be loaded.";
        return -1;
    }
    if (keyPem.empty()) {
        result.message = "Private key could not be loaded.";
        return -2;
    }
    std::lock_guard<std::mutex> lock(fileLock(targetPath));
    ReplacementFile file;
    errno = 0;
    if (!file.open(targetPath, 0600) || !file.write(withCrLf(certPem + keyPem)) || !file.commit()) {
        const int err = errno != 0 ? errno : 1;
        return fail(result, err, "Could not open file " + targetPath + " for writing !", -1);
    }
    recordCommonName(cert.get(), recordHostName);
    return 0;
}

int storePemFile(CertificateResult& result, const std::string& data, const std::string& targetPath,
                 const CertHostNameRecorder& recordHostName) {
    ErrorQueueCleaner clearErrors;
    X509Ptr cert = parseCertificate(data);
    if (!cert) return fail(result, 1, "Invalid X.509 Certificate", 1);
    EvpPkeyPtr key = parsePrivateKey(data);
    if (!key) return fail(result, 1, "No or invalid private key", 1);
    if (!keyBelongsToCertificate(cert.get(), key.get())) return fail(result, 1, kKeyMismatch, 1);

    std::lock_guard<std::mutex> lock(fileLock(targetPath));
    ReplacementFile file;
    errno = 0;
    if (!file.open(targetPath, 0600) || !file.write(withCrLf(data)) || !file.commit()) {
        const int err = errno != 0 ? errno : 1;
        return fail(result, err, "cannot write certificate file " + targetPath, -1);
    }
    // Only a certificate that is in place names the host.
    recordCommonName(cert.get(), recordHostName);
    return 0;
}

}  // namespace kwq
