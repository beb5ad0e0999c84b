#include "common/certificatetools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>

#include "testutil/tempdir.h"

namespace kwq {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

struct CommandResult {
    int status;
    std::string output;
};

// Runs a real openssl (or other) command; stdout and stderr together.
CommandResult run(const std::string& command) {
    CommandResult r{-1, {}};
    std::FILE* p = ::popen((command + " 2>&1 </dev/null").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

unsigned modeOf(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

bool onlyCrLfLineEnds(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    }
    return true;
}

std::string withoutCr(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

X509Ptr readCertificate(const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "r");
    if (f == nullptr) return nullptr;
    X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

const std::string kHost = "gw.example.org";
const std::string kIssuer =
    "/C=DE/ST=Hessen/L=Frankfurt am Main/O=Veldmark/CN=gw.example.org/emailAddress=gateway@veldmark.invalid";

// One self-signed certificate for the suite (key generation is slow under
// the sanitizers); tests that change files work on copies.
class CertificateToolsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = new TempDir;
        CertificateResult r;
        recorded_.clear();
        created_ = createSelfSignedCertificateFiles(r, kHost, shared_->path().string() + "/",
                                                    [](const std::string& name) { recorded_.push_back(name); });
        createdResult_ = r;
    }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    static fs::path pem() { return shared_->path() / "Server.pem"; }
    static fs::path crt() { return shared_->path() / "Server.crt"; }

    TempDir dir;
    static TempDir* shared_;
    static int created_;
    static CertificateResult createdResult_;
    static std::vector<std::string> recorded_;
};
TempDir* CertificateToolsTest::shared_ = nullptr;
int CertificateToolsTest::created_ = -1;
CertificateResult CertificateToolsTest::createdResult_;
std::vector<std::string> CertificateToolsTest::recorded_;

TEST_F(CertificateToolsTest, SelfSignedFilesAreAcceptedByOpenssl) {
    ASSERT_EQ(created_, 0) << createdResult_.message;
    EXPECT_EQ(createdResult_.code, 0);
    EXPECT_EQ(createdResult_.message, "");
    EXPECT_EQ(recorded_, std::vector<std::string>{kHost});

    const auto text = run("openssl x509 -in '" + pem().string() + "' -noout -text");
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("Issuer: C = DE, ST = Hessen, L = Frankfurt am Main, O = Veldmark, CN = gw.example.org"),
              std::string::npos);
    EXPECT_NE(text.output.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.output.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(text.output.find("Exponent: 65537"), std::string::npos);
    // The three extensions, in this order, none critical.
    const auto ns = text.output.find("Netscape SSL Server Name: \n                gw.example.org");
    const auto ku = text.output.find("X509v3 Key Usage: \n                Key Encipherment, Data Encipherment");
    const auto eku = text.output.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication");
    ASSERT_NE(ns, std::string::npos) << text.output;
    ASSERT_NE(ku, std::string::npos);
    ASSERT_NE(eku, std::string::npos);
    EXPECT_LT(ns, ku);
    EXPECT_LT(ku, eku);
    EXPECT_EQ(text.output.find("critical"), std::string::npos);

    const auto key = run("openssl pkey -in '" + pem().string() + "' -check -noout");
    EXPECT_EQ(key.status, 0) << key.output;
    const auto pemPrint = run("openssl x509 -in '" + pem().string() + "' -noout -fingerprint -sha256");
    const auto crtPrint = run("openssl x509 -in '" + crt().string() + "' -noout -fingerprint -sha256");
    ASSERT_EQ(crtPrint.status, 0);
    EXPECT_EQ(pemPrint.output, crtPrint.output);
}

TEST_F(CertificateToolsTest, FileLayoutAndModes) {
    ASSERT_EQ(created_, 0);
    const std::string pemText = slurp(pem());
    const std::string crtText = slurp(crt());
    EXPECT_EQ(pemText.rfind("Certificate:\r\n", 0), 0u);
    EXPECT_EQ(count(pemText, "-----BEGIN CERTIFICATE-----"), 1u);
    EXPECT_EQ(count(pemText, "-----BEGIN PRIVATE KEY-----"), 1u);
    EXPECT_LT(pemText.find("-----BEGIN CERTIFICATE-----"), pemText.find("-----BEGIN PRIVATE KEY-----"));
    EXPECT_TRUE(onlyCrLfLineEnds(pemText));
    EXPECT_TRUE(onlyCrLfLineEnds(crtText));
    // The .crt file is the certificate block of Server.pem alone.
    EXPECT_EQ(crtText.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_NE(pemText.find(crtText), std::string::npos);
    EXPECT_EQ(count(crtText, "PRIVATE KEY"), 0u);

    EXPECT_EQ(modeOf(pem()), 0600u);
    EXPECT_EQ(modeOf(crt()), 0644u);
    // Nothing but the two files was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(shared_->path()), fs::directory_iterator()), 2);
}

TEST_F(CertificateToolsTest, LoadDescribesTheCreatedCertificate) {
    ASSERT_EQ(created_, 0);
    CertificateResult r;
    ASSERT_EQ(loadCertificateFile(r, pem().string()), 0) << r.message;
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.version, 2);
    EXPECT_GT(r.serial, 0);
    EXPECT_EQ(r.issuer, kIssuer);
    EXPECT_EQ(r.sigAlgorithm, "sha256WithRSAEncryption");
    EXPECT_EQ(r.validFrom.size(), 19u);

    auto cert = readCertificate(pem());
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(cert.get())), 0);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(seconds, 0);
    const std::time_t from = asn1TimeToTime(X509_get0_notBefore(cert.get()));
    EXPECT_LE(std::abs(std::time(nullptr) - from), 600);

    std::string pemText;
    ASSERT_EQ(certificateFileToPem(r, pem().string(), pemText), 0);
    EXPECT_EQ(pemText, withoutCr(slurp(crt())));
}

TEST_F(CertificateToolsTest, RecreatedCertificatesDifferInSerial) {
    X509Ptr a, b;
    EvpPkeyPtr ka, kb;
    CertificateResult r;
    ASSERT_EQ(makeCertificate(r, a, ka, kHost, nullptr), 0);
    ASSERT_EQ(makeCertificate(r, b, kb, std::string(64, 'h'), nullptr), 0);  // 64 characters is the limit
    CertificateResult ra, rb;
    readCertificateInfo(ra, a.get());
    readCertificateInfo(rb, b.get());
    EXPECT_GT(ra.serial, 0);
    EXPECT_GT(rb.serial, 0);
    EXPECT_NE(ra.serial, rb.serial);
    // Without a server name there is no Netscape extension.
    EXPECT_LT(X509_get_ext_by_NID(a.get(), NID_netscape_ssl_server_name, -1), 0);
    EXPECT_EQ(X509_get_ext_count(a.get()), 2);
}

TEST_F(CertificateToolsTest, TooLongHostNameWritesNothing) {
    const std::string longName(65, 'x');
    CertificateResult r;
    bool recorded = false;
    EXPECT_EQ(createSelfSignedCertificateFiles(r, longName, dir.path().string() + "/",
                                               [&](const std::string&) { recorded = true; }),
              -1);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, "could not add attribute CN with value " + longName + " to a X509_NAME_OBJECT");
    EXPECT_FALSE(recorded);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(CertificateToolsTest, FailedWriteLeavesTheOldFiles) {
    {
        CertificateResult r;
        const std::string missing = (dir.path() / "missing").string() + "/";
        EXPECT_EQ(createSelfSignedCertificateFiles(r, kHost, missing), -1);
        EXPECT_EQ(r.code, ENOENT);
        EXPECT_EQ(r.message, "The file " + missing + "Server.pem was not opened\n");
    }
    // Server.crt cannot be replaced: Server.pem must stay as it was.
    spit(dir.path() / "Server.pem", "old certificate");
    fs::create_directories(dir.path() / "Server.crt" / "blocker");
    CertificateResult r;
    bool recorded = false;
    EXPECT_EQ(createSelfSignedCertificateFiles(r, kHost, dir.path().string() + "/",
                                               [&](const std::string&) { recorded = true; }),
              -1);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.message.find("Server.crt"), std::string::npos) << r.message;
    EXPECT_FALSE(recorded);
    EXPECT_EQ(slurp(dir.path() / "Server.pem"), "old certificate");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);  // no temp files
}

// Server.crt is put in place before Server.pem: when Server.pem then cannot
// be replaced, the old Server.crt (or none, when there was none) is put
// back, so that the two never hold different certificates.
TEST_F(CertificateToolsTest, AServerPemThatCannotBeReplacedLeavesTheOldPair) {
    for (const bool hadCrt : {true, false}) {
        SCOPED_TRACE(hadCrt ? "with an old Server.crt" : "without Server.crt");
        TempDir install;
        if (hadCrt) spit(install.path() / "Server.crt", "old certificate");
        fs::create_directories(install.path() / "Server.pem" / "blocker");
        CertificateResult r;
        bool recorded = false;
        EXPECT_EQ(createSelfSignedCertificateFiles(r, kHost, install.path().string() + "/",
                                                   [&](const std::string&) { recorded = true; }),
                  -1);
        EXPECT_NE(r.code, 0);
        EXPECT_NE(r.message.find("Server.pem"), std::string::npos) << r.message;
        EXPECT_FALSE(recorded);
        if (hadCrt) {
            EXPECT_EQ(slurp(install.path() / "Server.crt"), "old certificate");
        } else {
            EXPECT_FALSE(fs::exists(install.path() / "Server.crt"));
        }
        // No temporary file and no kept copy left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(install.path()), fs::directory_iterator()), hadCrt ? 2 : 1);
    }
}

TEST_F(CertificateToolsTest, LoadFailures) {
    ASSERT_EQ(created_, 0);
    const auto keyOnly = dir.path() / "key.pem";
    ASSERT_EQ(run("openssl pkey -in '" + pem().string() + "' -out '" + keyOnly.string() + "'").status, 0);
    const auto encrypted = dir.path() / "encrypted.pem";
    ASSERT_EQ(run("openssl pkey -in '" + pem().string() + "' -aes256 -passout pass:secret -out '" +
                  encrypted.string() + "'")
                  .status,
              0);
    const auto certWithEncryptedKey = dir.path() / "certenc.pem";
    spit(certWithEncryptedKey, slurp(crt()) + slurp(encrypted));
    spit(dir.path() / "empty.pem", "");
    spit(dir.path() / "junk.pem", "not a certificate\n");

    struct Case {
        fs::path path;
        std::int32_t code;
        std::string message;
        bool pemFails;  // certificateFileToPem needs no key
    } cases[] = {
        {dir.path() / "absent.pem", ENOENT, "Could not open file " + (dir.path() / "absent.pem").string(), true},
        {dir.path(), EISDIR, "Could not open file " + dir.path().string(), true},
        {dir.path() / "empty.pem", 1, "Improper File Length: Zero", true},
        {dir.path() / "junk.pem", 1, "Invalid X.509 Certificate", true},
        {keyOnly, 1, "Invalid X.509 Certificate", true},
        {crt(), 1, "No or invalid private key", false},
        {certWithEncryptedKey, 1, "No or invalid private key", false},  // never asks for a password
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        CertificateResult r;
        EXPECT_EQ(loadCertificateFile(r, c.path.string()), 1);
        EXPECT_EQ(ERR_peek_error(), 0u);  // nothing left for this thread's TLS
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        CertificateResult p;
        std::string pemText;
        EXPECT_EQ(certificateFileToPem(p, c.path.string(), pemText), c.pemFails ? 1 : 0);
        if (c.pemFails) {
            EXPECT_EQ(p.message, c.message);
        }
    }
}

ASN1_TIME* makeTime(int type, const std::string& text) {
    ASN1_TIME* t = ASN1_STRING_type_new(type);
    ASN1_STRING_set(t, text.data(), static_cast<int>(text.size()));
    return t;
}

TEST(Asn1TimeTest, UtcAndGeneralizedTimes) {
    ScopedEnv tz("TZ", "America/New_York");  // the result must not depend on the local zone
    ::tzset();
    struct Case {
        int type;
        const char* text;
        std::time_t expected;
    } cases[] = {
        {V_ASN1_UTCTIME, "250402134825Z", 1743601705},
        {V_ASN1_UTCTIME, "691231235959Z", 3155759999},  // pivot 70: still 2069
        {V_ASN1_UTCTIME, "700101000000Z", 0},
        {V_ASN1_UTCTIME, "2504021348Z", 1743601680},  // seconds left out
        {V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2524608000},
        {V_ASN1_GENERALIZEDTIME, "19991231235959Z", 946684799},
        {V_ASN1_UTCTIME, "250402134", -1},  // shorter than 10
        {V_ASN1_UTCTIME, "25x402134825Z", -1},
        {V_ASN1_UTCTIME, "251302134825Z", -1},  // month 13
        {V_ASN1_GENERALIZEDTIME, "2050010100Z", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASN1_TIME* t = makeTime(c.type, c.text);
        EXPECT_EQ(asn1TimeToTime(t), c.expected);
        ASN1_TIME_free(t);
    }
    EXPECT_EQ(asn1TimeToTime(nullptr), -1);
}

TEST_F(CertificateToolsTest, DescriptionOfUnusualCertificates) {
    ScopedEnv tz("TZ", "Asia/Tokyo");
    ::tzset();
    X509Ptr cert;
    EvpPkeyPtr key;
    CertificateResult made;
    ASSERT_EQ(makeCertificate(made, cert, key, kHost, kHost.c_str()), 0);
    ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "250402134825Z"), 1);
    ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20500101000000Z"), 1);

    struct Case {
        std::int64_t serial;
        std::int32_t expected;
    } serials[] = {{0x7FFFFFFF, 0x7FFFFFFF}, {-5, -5}, {0x80000000LL, -1}, {0x1122334455LL, -1}};
    for (const auto& c : serials) {
        ASSERT_EQ(ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), c.serial), 1);
        CertificateResult r;
        EXPECT_EQ(readCertificateInfo(r, cert.get()), 0);
        EXPECT_EQ(r.serial, c.expected) << c.serial;
        EXPECT_EQ(r.validFrom, "2025:04:02:13:48:25");
        EXPECT_EQ(r.validTo, "2050:01:01:00:00:00");
    }
    ASN1_STRING_set(X509_getm_notAfter(cert.get()), "garbage", 7);
    CertificateResult r;
    readCertificateInfo(r, cert.get());
    EXPECT_EQ(r.validTo, "");
}

class ImportPfxTest : public CertificateToolsTest {
protected:
    std::string makePfx(const std::string& name, const std::string& args) {
        const auto out = dir.path() / name;
        const auto r = run("openssl pkcs12 -export -in '" + pem().string() + "' -inkey '" + pem().string() + "' " +
                           args + " -out '" + out.string() + "'");
        EXPECT_EQ(r.status, 0) << r.output;
        return slurp(out);
    }
    int import(const std::string& pfx, const std::string& password, const fs::path& target, CertificateResult& r,
               std::vector<std::string>* recorded = nullptr) {
        return importPfx(r, reinterpret_cast<const unsigned char*>(pfx.data()), pfx.size(), password, target.string(),
                         [recorded](const std::string& name) {
                             if (recorded) recorded->push_back(name);
                         });
    }
};

TEST_F(ImportPfxTest, ImportsModernLegacyAndPasswordlessFiles) {
    ASSERT_EQ(created_, 0);
    struct Case {
        const char* name;
        std::string args;
        std::string password;
    } cases[] = {
        {"modern", "-passout pass:secret", "secret"},
        {"legacy", "-legacy -passout pass:secret", "secret"},
        {"nopass", "-passout pass:", ""},
    };
    std::string expectedPem;
    CertificateResult reference;
    ASSERT_EQ(certificateFileToPem(reference, pem().string(), expectedPem), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pfx = makePfx(std::string(c.name) + ".p12", c.args);
        const auto target = dir.path() / (std::string(c.name) + ".pem");
        CertificateResult r;
        std::vector<std::string> recorded;
        ASSERT_EQ(import(pfx, c.password, target, r, &recorded), 0) << r.message;
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(recorded, std::vector<std::string>{kHost});
        EXPECT_EQ(modeOf(target), 0600u);
        const std::string text = slurp(target);
        EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
        EXPECT_EQ(count(text, "-----BEGIN PRIVATE KEY-----"), 1u);
        EXPECT_TRUE(onlyCrLfLineEnds(text));
        EXPECT_EQ(run("openssl pkey -in '" + target.string() + "' -check -noout").status, 0);
        std::string importedPem;
        ASSERT_EQ(certificateFileToPem(r, target.string(), importedPem), 0);
        EXPECT_EQ(importedPem, expectedPem);
        CertificateResult loaded;
        EXPECT_EQ(loadCertificateFile(loaded, target.string()), 0) << loaded.message;
    }
    // The legacy algorithms were loaded for the decode only: the process's
    // own library context (and with it TLS) does not offer them.
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
    EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
    EXPECT_EQ(rc2, nullptr);
    EVP_CIPHER_free(rc2);
}

TEST_F(ImportPfxTest, FailuresLeaveTheTargetUntouched) {
    ASSERT_EQ(created_, 0);
    const auto target = dir.path() / "Server.pem";
    spit(target, "administrator's certificate");
    const std::string pfx = makePfx("a.p12", "-passout pass:secret");
    const std::string noKeys = makePfx("nokeys.p12", "-nokeys -passout pass:secret");
    const std::string noCerts = makePfx("nocerts.p12", "-nocerts -passout pass:secret");

    struct Case {
        const char* what;
        std::string data;
        std::string password;
        int rc;
        std::string message;  // empty: any OpenSSL reason text
    } cases[] = {
        {"wrong password", pfx, "wrong", -4, "mac verify failure"},
        {"not PKCS#12", "definitely not DER", "secret", -3, ""},
        {"truncated", pfx.substr(0, pfx.size() / 2), "secret", -3, ""},
        // OpenSSL hands out a certificate only together with its key; without
        // the key the certificate is a chain entry.
        {"no key", noKeys, "secret", -1, "Certificate could not be loaded."},
        {"no certificate", noCerts, "secret", -1, "Certificate could not be loaded."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CertificateResult r;
        std::vector<std::string> recorded;
        EXPECT_EQ(import(c.data, c.password, target, r, &recorded), c.rc);
        EXPECT_EQ(ERR_peek_error(), 0u);
        EXPECT_EQ(r.code, 0);
        if (c.message.empty()) {
            EXPECT_FALSE(r.message.empty());
        } else {
            EXPECT_EQ(r.message, c.message);
        }
        EXPECT_TRUE(recorded.empty());
        EXPECT_EQ(slurp(target), "administrator's certificate");
    }

    CertificateResult r;
    const auto unwritable = dir.path() / "missing" / "Server.pem";
    EXPECT_EQ(import(pfx, "secret", unwritable, r), -1);
    EXPECT_EQ(r.code, ENOENT);
    EXPECT_EQ(r.message, "Could not open file " + unwritable.string() + " for writing !");
}

TEST_F(ImportPfxTest, CertificateWithoutCommonNameRecordsNothing) {
    const auto key = dir.path() / "k.pem";
    const auto cert = dir.path() / "c.pem";
    const auto made = run("openssl req -x509 -newkey rsa:2048 -nodes -subj /O=NoCommonName -days 1 -keyout '" +
                          key.string() + "' -out '" + cert.string() + "'");
    ASSERT_EQ(made.status, 0) << made.output;
    const auto out = dir.path() / "x.p12";
    ASSERT_EQ(run("openssl pkcs12 -export -in '" + cert.string() + "' -inkey '" + key.string() +
                  "' -passout pass:pw -out '" + out.string() + "'")
                  .status,
              0);
    CertificateResult r;
    std::vector<std::string> recorded;
    EXPECT_EQ(import(slurp(out), "pw", dir.path() / "Server.pem", r, &recorded), 0) << r.message;
    EXPECT_TRUE(recorded.empty());
}

}  // namespace
}  // namespace kwq
