// The certificate methods on one connection's handler: uploads of PEM and
// PKCS#12 files, what is refused and leaves the old file whole, the
// description and the download of the stored certificate, the self-signed
// certificate, and uploads at the same time as each other and as readers.
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "admin/textforms.h"
#include "adminfixture.h"
#include "platform/system.h"

namespace kwq::testing {
namespace {

namespace fs = std::filesystem;

// This deleter lets unique_ptr free a memory BIO on every return path.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// BIO_get_mem_data gives a pointer and a length but no terminating NUL, so the length is used to
// build the string.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// A certificate and its key, and their PEM texts.
struct Identity {
    X509Ptr certificate;
    EvpPkeyPtr key;
    std::string certificatePem;
    std::string keyPem;
};

// makeCertificate returns 0 on success and fills result.message otherwise. The key is written
// without a cipher, giving the unencrypted PEM an upload can read.
Identity makeIdentity(const std::string& commonName) {
    Identity id;
    CertificateResult result;
    EXPECT_EQ(makeCertificate(result, id.certificate, id.key, commonName, nullptr), 0) << result.message;
    std::unique_ptr<BIO, BioFree> cert(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(cert.get(), id.certificate.get());
    id.certificatePem = bioText(cert.get());
    std::unique_ptr<BIO, BioFree> key(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(key.get(), id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    id.keyPem = bioText(key.get());
    return id;
}

// The key is written as encrypted PKCS#8 with AES-256-CBC. The 6 passed is the password's length
// without its NUL.
std::string encryptedKeyPem(const Identity& id) {
    std::unique_ptr<BIO, BioFree> key(BIO_new(BIO_s_mem()));
    char password[] = "secret";
    PEM_write_bio_PKCS8PrivateKey(key.get(), id.key.get(), EVP_aes_256_cbc(), password, 6, nullptr, nullptr);
    return bioText(key.get());
}

// i2d_PKCS12 allocates the DER buffer. It is copied into a string, then freed along with the
// PKCS12 object.
std::string pfxOf(const Identity& id, const char* password) {
    PKCS12* p12 = PKCS12_create(password, nullptr, id.key.get(), id.certificate.get(), nullptr, 0, 0, 0, 0, 0);
    EXPECT_NE(p12, nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_PKCS12(p12, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    PKCS12_free(p12);
    return bytes;
}

// File arguments reach the handler as Base64 text, which is the form the handler reads.
std::string base64File(const std::string& bytes) {
    return toBase64File(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The mask 07777 keeps the permission bits plus setuid, setgid and sticky. If stat fails, the
// zeroed struct gives 0.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Inserts a CR before every LF without checking for one already there, so "a\nb" becomes "a\r\nb"
// and "a\r\nb" becomes "a\r\r\nb". Apply it only to text that ends its lines in LF.
std::string crLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// Key generation is slow under the sanitizers: a few identities for the
// whole suite.
class CertificateMethodsTest : public HandlerTest {
protected:
    // Four identities are created once for the whole suite. Identity i carries the common name
    // gw(i+1).example.test.
    static void SetUpTestSuite() {
        identities_ = new std::vector<Identity>;
        for (const char* name : {"gw1.example.test", "gw2.example.test", "gw3.example.test", "gw4.example.test"})
            identities_->push_back(makeIdentity(name));
    }
    static void TearDownTestSuite() {
        delete identities_;
        identities_ = nullptr;
    }
    static const Identity& identity(std::size_t i) { return (*identities_)[i]; }

    // Every test runs on a handler that is already logged on.
    CertificateMethodsTest() { logOn(); }

    fs::path pem() const { return installDir() / "Server.pem"; }
    std::string hostName() { return context().readCertHostName(); }

    // The answer starts as "not called", so a handler that never sets it cannot pass for success.
    // An empty answer means the upload was taken.
    std::string upload(const std::string& file) {
        std::string answer = "not called";
        handler_.uploadGivenPem(answer, base64File(file));
        return answer;
    }
    kwqgateway::CertInfo info() {
        kwqgateway::CertInfo result;
        handler_.getCertificateInfo(result);
        return result;
    }
    // An empty answer decodes to no bytes, which the tests read as "no certificate".
    std::string download() {
        std::string result = "not called";
        handler_.downloadCertificate(result);
        const auto bytes = fromBase64File(result);
        return std::string(bytes.begin(), bytes.end());
    }

    static std::vector<Identity>* identities_;
};
std::vector<Identity>* CertificateMethodsTest::identities_ = nullptr;

// Text before the PEM blocks is kept, every LF is stored as CR LF, the file is readable and
// writable by its owner only, and the host name comes from the certificate's common name.
TEST_F(CertificateMethodsTest, AnUploadedPemIsStoredDescribedAndDownloaded) {
    const Identity& id = identity(0);
    const std::string file = "Subject: gw1\n" + id.certificatePem + id.keyPem;
    EXPECT_EQ(upload(file), "");
    EXPECT_EQ(readFile(pem()), crLf(file)) << "all of it, lines ending in CR LF";
    EXPECT_EQ(modeOf(pem()), 0600u);
    EXPECT_EQ(hostName(), "gw1.example.test");

    const auto described = info();
    EXPECT_EQ(described.error, 0);
    // In the X.509 version field, the value 2 stands for version 3.
    EXPECT_EQ(described.version, 2);
    EXPECT_NE(described.issuerName.find("/CN=gw1.example.test/"), std::string::npos) << described.issuerName;
    EXPECT_EQ(described.alogoUsed, "sha256WithRSAEncryption");
    EXPECT_EQ(described.certHostName, "gw1.example.test");
    CertificateResult expected;
    // The expected serial and validity dates are read directly from the in-memory certificate.
    readCertificateInfo(expected, id.certificate.get());
    EXPECT_EQ(described.serialNumber, expected.serial);
    EXPECT_EQ(described.activationDate, expected.validFrom);
    EXPECT_EQ(described.expireDate, expected.validTo);
    // The certificate alone, never the key or the text before it.
    EXPECT_EQ(download(), id.certificatePem);
}

TEST_F(CertificateMethodsTest, LinesThatEndInCrLfKeepOneCr) {
    // The text already ends its lines in CR LF and is stored unchanged, with no second CR.
    const std::string file = crLf(identity(1).certificatePem + identity(1).keyPem);
    EXPECT_EQ(upload(file), "");
    EXPECT_EQ(readFile(pem()), file);
}

TEST_F(CertificateMethodsTest, RefusedUploadsLeaveTheOldFileAndHostName) {
    // A good upload goes first, so every refusal can be compared against a known file and host
    // name.
    ASSERT_EQ(upload(identity(0).certificatePem + identity(0).keyPem), "");
    const std::string before = readFile(pem());
    struct Case {
        const char* what;
        std::string file;
        std::string answer;
    };
    // The empty file and the key-only file both fail on the certificate first. The encrypted key
    // is reported like a missing key.
    const std::vector<Case> cases = {
        {"a key of another certificate", identity(1).certificatePem + identity(2).keyPem,
         "The private key does not belong to the certificate."},
        {"a certificate only", identity(1).certificatePem, "No or invalid private key"},
        {"a key only", identity(1).keyPem, "Invalid X.509 Certificate"},
        {"an encrypted key (never asks for its password)", identity(1).certificatePem + encryptedKeyPem(identity(1)),
         "No or invalid private key"},
        {"nothing", "", "Invalid X.509 Certificate"},
        {"not PEM", "\x30\x82\x01\x00 binary", "Invalid X.509 Certificate"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(upload(c.file), c.answer) << c.what;
        EXPECT_EQ(readFile(pem()), before) << c.what;
        EXPECT_EQ(hostName(), "gw1.example.test") << c.what;
    }
    std::size_t files = 0;
    // Counting the directory entries shows that no temporary file from a refused upload is left
    // behind.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(installDir())) ++files;
    EXPECT_EQ(files, 3u) << "Server.pem, Server.crt and the configuration; no temporary file left";
}

TEST_F(CertificateMethodsTest, APkcs12FileIsImportedUnlessItsPasswordIsWrong) {
    // The file left by the fixture is the baseline. Neither a wrong password nor bytes that are
    // not PKCS#12 may change it.
    const std::string before = readFile(pem());
    const std::string pfx = pfxOf(identity(2), "pfx-pass");
    std::string answer;
    handler_.uploadGivenPfx(answer, base64File(pfx), "wrong");
    EXPECT_NE(answer, "");
    EXPECT_EQ(readFile(pem()), before);
    handler_.uploadGivenPfx(answer, base64File("not PKCS#12"), "pfx-pass");
    EXPECT_NE(answer, "");
    EXPECT_EQ(readFile(pem()), before);

    handler_.uploadGivenPfx(answer, base64File(pfx), "pfx-pass");
    EXPECT_EQ(answer, "");
    EXPECT_EQ(hostName(), "gw3.example.test");
    EXPECT_EQ(modeOf(pem()), 0600u);
    EXPECT_EQ(info().error, 0);
    EXPECT_EQ(download(), identity(2).certificatePem);
}

TEST_F(CertificateMethodsTest, ASelfSignedCertificateNamesTheHostOnceItIsInPlace) {
    std::string answer = "x";
    // An empty host name makes the certificate carry the computer's name.
    handler_.createselfSignedCertificate(answer, "");
    EXPECT_EQ(answer, "");
    EXPECT_EQ(hostName(), platform::computerName());
    EXPECT_NE(info().issuerName.find("/CN=" + platform::computerName() + "/"), std::string::npos);
    // The download is the certificate of the ".crt" companion.
    EXPECT_EQ(crLf(download()), readFile(installDir() / "Server.crt"));

    const std::string before = readFile(pem());
    // 65 characters is one more than the 64 that an X.509 common name allows, so the OpenSSL error
    // text comes back as the answer. At 1024 bytes, the handler refuses the name before OpenSSL is
    // reached.
    const std::string tooLong(65, 'h');
    handler_.createselfSignedCertificate(answer, tooLong);
    EXPECT_EQ(answer, "could not add attribute CN with value " + tooLong + " to a X509_NAME_OBJECT");
    handler_.createselfSignedCertificate(answer, std::string(1024, 'h'));
    EXPECT_EQ(answer, "The host name is longer than 1023 bytes.");
    EXPECT_EQ(readFile(pem()), before);
    EXPECT_EQ(hostName(), platform::computerName()) << "a failed creation records no host name";
}

// A file that is not Base64, or a password or host name with a NUL inside,
// is refused naming the field: the certificate and the host name stay.
TEST_F(CertificateMethodsTest, TextThatCannotBeReadIsRefusedNamingTheFieldAndNothingIsReplaced) {
    ASSERT_EQ(upload(identity(0).certificatePem + identity(0).keyPem), "");
    const std::string before = readFile(pem());
    const std::string pfx = base64File(pfxOf(identity(2), "right"));
    const std::string pemFile = base64File(identity(1).certificatePem + identity(1).keyPem);
    // As the base64 tool writes it: lines of 76 characters.
    const std::string wrapped = pemFile.substr(0, 76) + "\n" + pemFile.substr(76) + "AAA";
    struct Case {
        const char* what;
        std::function<void(std::string&)> call;
        std::string refusal;
    };
    std::vector<Case> cases = {
        {"a NUL in the PKCS#12 password",
         [&](std::string& a) { handler_.uploadGivenPfx(a, pfx, std::string("right\0x", 7)); },
         "The password of uploadGivenPfx holds a NUL byte at position 6."},
        {"a PKCS#12 file that is not Base64", [&](std::string& a) { handler_.uploadGivenPfx(a, pfx + "*", "right"); },
         "The pfxFile of uploadGivenPfx is not Base64: its length " + std::to_string(pfx.size() + 1) +
             " is not a multiple of 4."},
        {"a PEM file with line breaks", [&](std::string& a) { handler_.uploadGivenPem(a, wrapped); },
         "The pemFile of uploadGivenPem is not Base64: the character 0x0A at position 77 is outside the alphabet."},
        {"a host name with a NUL inside",
         [&](std::string& a) { handler_.createselfSignedCertificate(a, std::string("gw9.example.test\0rest", 21)); },
         "The hostName of createselfSignedCertificate holds a NUL byte at position 17."},
    };
    // A host name is read as UTF-8; what is no UTF-8 is refused, and so is
    // a character outside ASCII, which a certificate's host name cannot hold.
    const std::string notUtf8 = "The hostName of createselfSignedCertificate is not UTF-8 text: a malformed sequence at byte ";
    const std::string notAscii = ", outside ASCII: a certificate's host name is ASCII (an international name is given "
                                 "in its ASCII form).";
    const std::vector<std::pair<std::string, std::string>> hostNames = {
        {"gw\xff\xfe.example", notUtf8 + "3."},
        {"gw.\xe9xample", notUtf8 + "4."},
        {"gw\xc0\xae" "example", notUtf8 + "3."},   // an overlong '.'
        {"gw\xed\xa0\x80.example", notUtf8 + "3."},  // an encoded surrogate
        {"gw.example\xe2\x82", notUtf8 + "11."},     // truncated
        {"x\xf0\x9f\x98\x80y", "The hostName of createselfSignedCertificate holds the character U+1F600 at position 2" +
                                   notAscii},
        {"\xe2\x80\x8fgw.example", "The hostName of createselfSignedCertificate holds the character U+200F at "
                                    "position 1" + notAscii},
        {"b\xc3\xbc" "cher.example", "The hostName of createselfSignedCertificate holds the character U+00FC at "
                                     "position 2" + notAscii},
    };
    // The name is captured by value because the lambda runs after the loop variable is gone, and
    // this is captured for handler_.
    for (const auto& [name, refusal] : hostNames) {
        cases.push_back({"a host name that is no ASCII text",
                         [this, name = name](std::string& a) { handler_.createselfSignedCertificate(a, name); }, refusal});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = "not set";
        // The answer starts as "not set". Each refusal must come as an exception, and must leave
        // the stored file and the host name as they were.
        EXPECT_EQ(failure([&] { c.call(answer); }), c.refusal);
        EXPECT_EQ(readFile(pem()), before) << "Server.pem not replaced";
        EXPECT_EQ(hostName(), "gw1.example.test");
    }
    // The same calls with readable text are taken.
    std::string answer = "not set";
    // The same calls with readable arguments are taken, and a hyphen in a host name is accepted.
    handler_.uploadGivenPfx(answer, pfx, "right");
    EXPECT_EQ(answer, "");
    EXPECT_EQ(hostName(), "gw3.example.test");
    handler_.createselfSignedCertificate(answer, "gw-9.example.test");
    EXPECT_EQ(answer, "");
    EXPECT_EQ(hostName(), "gw-9.example.test") << "stored as sent";
    EXPECT_EQ(info().certHostName, "gw-9.example.test");
    EXPECT_NE(info().issuerName.find("/CN=gw-9.example.test/"), std::string::npos) << info().issuerName;
}

TEST_F(CertificateMethodsTest, WithoutAUsableFileTheDescriptionFailsAndTheDownloadIsEmpty) {
    // With no file, the download is empty and the description is error 1 with every other field at
    // its default, since the whole struct is compared. An empty file gives the same empty
    // download.
    fs::remove(pem());
    EXPECT_EQ(download(), "");
    EXPECT_EQ(info(), [] {
        kwqgateway::CertInfo failed;
        failed.error = 1;
        return failed;
    }());
    writeFile(pem(), "");
    EXPECT_EQ(download(), "");
    // A certificate without a key: no description, but a download.
    writeFile(pem(), identity(3).certificatePem);
    EXPECT_EQ(info().error, 1);
    EXPECT_EQ(info().issuerName, "");
    EXPECT_EQ(download(), identity(3).certificatePem);
}

// Two readers and four writers each use their own session and handler on the shared context. Each
// writer uploads its own identity five times while the readers loop until the writers are joined.
TEST_F(CertificateMethodsTest, UploadsAtTheSameTimeLeaveOneWholeFile) {
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    // Readers on connections of their own never see a torn file.
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            auto session = std::make_shared<AdminSession>(nullptr, AdminLimits{});
            RADUAdminHandler reader(context(), gate_, session);
            ASSERT_TRUE(reader.logon(credentials("admin", kAdminPassword)));
            while (!stop) {
                kwqgateway::CertInfo described;
                reader.getCertificateInfo(described);
                std::string certificate;
                reader.downloadCertificate(certificate);
                // A failed description or an empty download during a replacement counts as a bad
                // read.
                if (described.error != 0 || certificate.empty()) ++badReads;
            }
        });
    }
    std::vector<std::thread> writers;
    std::vector<std::string> answers(4);
    for (std::size_t w = 0; w < 4; ++w) {
        // w is captured by value, and each writer writes only answers[w], so no two threads touch
        // the same string.
        writers.emplace_back([&, w] {
            auto session = std::make_shared<AdminSession>(nullptr, AdminLimits{});
            RADUAdminHandler writer(context(), gate_, session);
            ASSERT_TRUE(writer.logon(credentials("admin", kAdminPassword)));
            for (int round = 0; round < 5; ++round) {
                std::string answer;
                writer.uploadGivenPem(answer, base64File(identity(w).certificatePem + identity(w).keyPem));
                if (!answer.empty()) answers[w] = answer;
            }
        });
    }
    for (auto& t : writers) t.join();
    stop = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(answers, std::vector<std::string>(4));
    EXPECT_EQ(badReads, 0);
    EXPECT_EQ(modeOf(pem()), 0600u);
    const std::string stored = readFile(pem());
    std::size_t whole = 0;
    // The stored file must equal exactly one of the four uploads in its CR LF form.
    for (std::size_t w = 0; w < 4; ++w) whole += stored == crLf(identity(w).certificatePem + identity(w).keyPem);
    EXPECT_EQ(whole, 1u) << "the file is one of the uploads, whole";
    const auto described = info();
    // The recorded host name must be the common name in the stored certificate, so both come from
    // the same upload.
    EXPECT_NE(described.issuerName.find("/CN=" + described.certHostName + "/"), std::string::npos)
        << "the recorded host name is that of the stored certificate";
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(installDir())) ++files;
    EXPECT_EQ(files, 3u) << "no temporary file left";
}

}  // namespace
}  // namespace kwq::testing
