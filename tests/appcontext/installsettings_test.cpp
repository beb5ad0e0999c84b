/*
 * Tests the settings read and written at installation level: the install directory and the
 * certificate host name stored as registry values, the classic sharing policy written to the LSA
 * key, the creation or reuse of the self-signed server certificate, and the properties and
 * configuration file paths derived from a program path. Each fixture test gets a fresh machine
 * root through KWQ_SYSTEM_ROOT, so the on-disk registry and the event log start empty, and an
 * empty install folder that receives the certificate files. Outcomes are checked through return
 * values, the files left behind, the lines captured from the appContextLR logger and the event
 * log.
 */
#include "appcontext/installsettings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "appcontext/applicationcontextbase.h"
#include "common/certificatetools.h"
#include "common/textconv.h"
#include "platform/registry/registry.h"
#include "platform/system.h"
#include "testutil/logcapture.h"
#include "testutil/tempdir.h"

namespace kwq {
namespace {

namespace fs = std::filesystem;
using platform::kErrorSuccess;
using platform::RegistryHive;
using platform::RegistryKey;
using testutil::CapturedLogger;
using testutil::ScopedEnv;
using testutil::TempDir;

// Reads a file byte for byte; the registry tests compare stored values with it because each string
// value lives in its own file.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A throw-away machine with the program key and an install directory.
class InstallSettingsTest : public ::testing::Test {
protected:
    TempDir root;
    TempDir install;
    ScopedEnv env{"KWQ_SYSTEM_ROOT", root.path().c_str()};
    // Stands in for the context's configuration mutex, which the certificate host name functions
    // and ensureCertificate take.
    std::mutex configMutex;

    RegistryKey createProgramKey() {
        RegistryKey key;
        // EXPECT rather than ASSERT, because googletest's fatal assertions cannot be used in a
        // function that returns a value; nothing else in these tests creates the program key.
        EXPECT_EQ(RegistryKey::create(RegistryHive::LocalMachine, kProgramRegistryKey, key), kErrorSuccess);
        return key;
    }
    static std::wstring moduleDir() { return fromUtf8(platform::modulePath().parent_path().string()); }
    std::string certDir() const { return install.path().string() + "/"; }
    fs::path certPath() const { return install.path() / "Server.pem"; }
    std::vector<std::string> events() const {
        std::ifstream in(root.path() / "var/log/kwqgateway/events.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(21));  // after the time
        return lines;
    }
    // Lists the certificate backups: files whose names start with Server.pem. and end with .old,
    // whatever stands between.
    std::vector<fs::path> backups() const {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(install.path())) {
            const auto name = e.path().filename().string();
            if (name.rfind("Server.pem.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".old") {
                found.push_back(e.path());
            }
        }
        return found;
    }
};

TEST_F(InstallSettingsTest, InstallDirFromRegistryOrProgramFolder) {
    const std::wstring fallback = moduleDir() + L"/";
    const std::wstring longest = L"/" + std::wstring(253, L'a');  // 254 units and the NUL fill 510 bytes
    struct Case {
        const char* what;
        bool key;
        std::optional<std::wstring> value;
        std::wstring expected;
    } cases[] = {
        {"no program key", false, std::nullopt, fallback},
        {"no value", true, std::nullopt, fallback},
        {"plain", true, L"/opt/gateway", L"/opt/gateway/"},
        {"trailing separator", true, L"/opt/gateway/", L"/opt/gateway/"},
        {"written with echo", true, L"/opt/gateway\n", L"/opt/gateway/"},
        {"written with a CR LF", true, L"/opt/gateway\r\n", L"/opt/gateway/"},
        {"placeholder text", true, L"installDir", fallback},
        {"longest", true, longest, longest + L"/"},
        {"too long", true, longest + L"b", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty registry: removing var deletes the stored hive, so a key
        // or value from the previous case cannot leak in.
        fs::remove_all(root.path() / "var");
        if (c.key) {
            auto key = createProgramKey();
            if (c.value) {
                ASSERT_EQ(key.setString(L"InstallDir", *c.value), kErrorSuccess);
            }
        }
        // Captures the appContextLR logger for this case only, so the counts below see just this
        // readInstallDir call.
        CapturedLogger log("appContextLR");
        // Worked case: /opt/gateway followed by CR LF comes back as /opt/gateway/, so line endings
        // are removed and exactly one separator ends the result, never two.
        EXPECT_EQ(readInstallDir(), c.expected);
        // Every case that ends at the program folder, the placeholder text and the over-long value
        // included, must log exactly the one ERROR line; a value that is used logs nothing at a
        // level.
        const bool fellBack = c.expected == fallback;
        EXPECT_EQ(log->hasLevelled("ERROR Reg Value installDir not found, using location of executeable " +
                                   toUtf8(moduleDir())),
                  fellBack);
        EXPECT_EQ(log->levelledLines().size(), fellBack ? 1u : 0u);
    }
}

TEST_F(InstallSettingsTest, CertHostNameRoundTripsWithinItsBuffer) {
    // The computer name is what a missing key, a missing value or a too long stored name reads
    // back as below.
    const std::string computer = platform::computerName();
    EXPECT_EQ(readCertHostName(configMutex), computer);  // no program key

    {
        CapturedLogger log("appContextLR");
        writeCertHostName("gw.example.org", configMutex);  // the program never creates its key
        EXPECT_TRUE(log->hasLevelled("ERROR There was an error writting the Certificate Host Name to the registry!"));
        RegistryKey key;
        EXPECT_NE(RegistryKey::open(RegistryHive::LocalMachine, kProgramRegistryKey, key), kErrorSuccess);
    }

    // From here on the key exists, so writes succeed and are checked both in the value's file and
    // through a read back.
    auto key = createProgramKey();
    EXPECT_EQ(readCertHostName(configMutex), computer);  // no value
    struct Case {
        std::string stored;
        std::string expected;
    } cases[] = {
        {"gw.example.org", "gw.example.org"},
        {std::string(1023, 'n'), std::string(1023, 'n')},
        {std::string(1024, 'n'), computer},  // does not fit 1024 bytes with its NUL
    };
    // 1023 characters plus the terminating NUL fill the 1024-byte buffer exactly; at 1024 the
    // value is still written in full, but reading it back falls back to the computer name.
    for (const auto& c : cases) {
        CapturedLogger log("appContextLR");
        writeCertHostName(c.stored, configMutex);
        // A write that succeeds logs no levelled line.
        EXPECT_TRUE(log->levelledLines().empty());
        EXPECT_EQ(slurp(key.folder() / "selfsignedCertName.sz"), c.stored);
        EXPECT_EQ(readCertHostName(configMutex), c.expected);
    }
}

TEST_F(InstallSettingsTest, ClassicSharingModelIsWrittenAtEveryStart) {
    // Runs twice and sets forceguest back to 1 after each check, showing the function writes 0 on
    // every call rather than only when the value is missing.
    for (int round = 0; round < 2; ++round) {
        CapturedLogger log("appContextLR");
        setClassicSharingModel();
        EXPECT_TRUE(log->hasLevelled("DEBUG Setting the policy network access sharing and security model for local "
                                     "accounts to CLASSIC was successful!"));
        RegistryKey lsa;
        ASSERT_EQ(RegistryKey::open(RegistryHive::LocalMachine, kLsaRegistryKey, lsa), kErrorSuccess);
        // Seeded with a nonzero value so that a query which does not fill it cannot pass as 0.
        std::uint32_t value = 7;
        EXPECT_EQ(lsa.queryDword(L"forceguest", value), kErrorSuccess);
        EXPECT_EQ(value, 0u);
        ASSERT_EQ(lsa.setDword(L"forceguest", 1), kErrorSuccess);  // the next start sets it back
    }

    // A registry that cannot be written: a file where the hive should be.
    fs::remove_all(root.path() / "var");
    fs::create_directories(root.path() / "var/lib/kwqgateway/registry");
    // With var removed the LSA key is gone too, and no folder can be made beneath this file, which
    // leads to the ERROR line.
    std::ofstream(root.path() / "var/lib/kwqgateway/registry/HKEY_LOCAL_MACHINE") << "x";
    CapturedLogger log("appContextLR");
    setClassicSharingModel();
    EXPECT_TRUE(log->hasLevelled("ERROR Setting the policy network access sharing and security model for local "
                                 "accounts to CLASSIC FAILED!"));
}

TEST_F(InstallSettingsTest, EnsureCertificateCreatesThenReuses) {
    auto key = createProgramKey();
    // With no stored host name the computer name becomes the common name and is stored; the
    // directory is passed with its trailing separator and receives Server.pem and Server.crt.
    ASSERT_TRUE(ensureCertificate(certDir(), configMutex));
    CertificateResult loaded;
    ASSERT_EQ(loadCertificateFile(loaded, certPath().string()), 0) << loaded.message;
    // The computer name became the common name and was stored.
    EXPECT_NE(loaded.issuer.find("/CN=" + platform::computerName() + "/"), std::string::npos) << loaded.issuer;
    EXPECT_EQ(readCertHostName(configMutex), platform::computerName());
    EXPECT_TRUE(fs::exists(install.path() / "Server.crt"));

    // A second call with a loadable Server.pem must leave it byte for byte, make no backup and
    // write no event.
    const std::string first = slurp(certPath());
    ASSERT_TRUE(ensureCertificate(certDir(), configMutex));
    EXPECT_EQ(slurp(certPath()), first);
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(InstallSettingsTest, EnsureCertificateKeepsAFileThatDoesNotLoad) {
    auto key = createProgramKey();
    // A stored host name becomes the common name of the replacement certificate.
    ASSERT_EQ(key.setStringA("selfsignedCertName", "gw.example.org"), kErrorSuccess);
    const std::string unloadable = "-----BEGIN CERTIFICATE-----\nnot really\n-----END CERTIFICATE-----\n";
    // PEM armour around content that is not a certificate: the file exists but fails to load.
    std::ofstream(certPath()) << unloadable;

    CapturedLogger log("appContextLR");
    ASSERT_TRUE(ensureCertificate(certDir(), configMutex));
    CertificateResult loaded;
    ASSERT_EQ(loadCertificateFile(loaded, certPath().string()), 0);
    EXPECT_NE(loaded.issuer.find("/CN=gw.example.org/"), std::string::npos);
    const auto kept = backups();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(kept[0]), unloadable);
    ASSERT_EQ(log->levelledLines().size(), 1u);
    // The single WARN line names the failed path, the loader's reason and the backup path, in that
    // order.
    EXPECT_EQ(log->levelledLines()[0], "WARN The certificate file " + certPath().string() +
                                           " could not be loaded (Invalid X.509 Certificate); it was kept as " +
                                           kept[0].string() + " and replaced by a new self-signed certificate.");

    // A second unloadable file on the same second gets a name of its own.
    std::ofstream(certPath()) << "second";
    ASSERT_TRUE(ensureCertificate(certDir(), configMutex));
    EXPECT_EQ(backups().size(), 2u);
}

TEST_F(InstallSettingsTest, EnsureCertificateFailureWritesEvent102) {
    auto key = createProgramKey();
    // 65 characters are refused as a common name, so creation fails with the message built below.
    const std::string longName(65, 'x');
    ASSERT_EQ(key.setStringA("selfsignedCertName", longName), kErrorSuccess);
    const std::string message = "could not add attribute CN with value " + longName + " to a X509_NAME_OBJECT";

    {
        CapturedLogger log("appContextLR");
        EXPECT_FALSE(ensureCertificate(certDir(), configMutex));
        EXPECT_TRUE(log->hasLevelled("ERROR There was an error creating a certificate, stopping server. Error was :" +
                                     message));
        // A failure leaves nothing behind in the install folder, and each failure adds one event
        // 102 line.
        EXPECT_TRUE(fs::is_empty(install.path()));
        EXPECT_EQ(events(), std::vector<std::string>{
                                "ERROR 1 102 The KWQ Gateway has failed to start. Error was: " + message});
    }

    // An administrator's file that does not load stays in place when no
    // replacement can be made.
    std::ofstream(certPath()) << "administrator's file";
    CapturedLogger log("appContextLR");
    EXPECT_FALSE(ensureCertificate(certDir(), configMutex));
    EXPECT_TRUE(log->hasLevelled("ERROR There was an error creating a certificate, stopping server. Error was :" +
                                 message));
    // The unloadable file is neither renamed nor overwritten, and this second failure adds a
    // second event.
    EXPECT_EQ(slurp(certPath()), "administrator's file");
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(events().size(), 2u);

    // A missing install directory: the creation's own message.
    ASSERT_EQ(key.setStringA("selfsignedCertName", "gw.example.org"), kErrorSuccess);
    // A folder that does not exist makes opening Server.pem fail; the event then carries that
    // message instead of the common name one.
    const std::string missing = (install.path() / "missing").string() + "/";
    EXPECT_FALSE(ensureCertificate(missing, configMutex));
    EXPECT_EQ(events().back(),
              "ERROR 1 102 The KWQ Gateway has failed to start. Error was: The file " + missing +
                  "Server.pem was not opened\\n");
}

// The smallest concrete ApplicationContextBase: it only supplies the configuration mutex.
struct PlainContext : ApplicationContextBase {
    std::mutex& getConfigMutex() override { return mutex; }
    std::mutex mutex;
};

TEST(ApplicationContextBaseTest, NamesAndPaths) {
    PlainContext context;
    ApplicationContextBase& base = context;
    base.init();
    EXPECT_EQ(base.getCompanyName(), "Veldmark");
    EXPECT_EQ(base.getProductName(), "KWQ-GATEWAY");
    EXPECT_EQ(base.getCompanyNameW(), L"Veldmark");
    EXPECT_EQ(base.getProductNameW(), L"KWQ-GATEWAY");
    EXPECT_EQ(&base.getConfigMutex(), &context.mutex);
    // The test program's path has none of the Windows extensions.
    EXPECT_EQ(base.getPropertiesFilePath(), L"");
    // Without one of the recognised extensions the configuration path is the program path
    // unchanged.
    EXPECT_EQ(base.getConfigFilePath(), fromUtf8(platform::modulePath().string()));

    // Only the last extension counts: .exe gives both a .properties and a .cfg path; .dll and .ds
    // get a .properties path but keep their own path as configuration; no extension gives no
    // properties path; an empty path gives empty results.
    struct Case {
        std::wstring path, properties, config;
    } cases[] = {
        {L"C:\\Gateway\\KwqTSGateway.exe", L"C:\\Gateway\\KwqTSGateway.properties", L"C:\\Gateway\\KwqTSGateway.cfg"},
        {L"/a.exe/gw.exe", L"/a.exe/gw.properties", L"/a.exe/gw.cfg"},  // the last one only
        {L"/x/module.dll", L"/x/module.properties", L"/x/module.dll"},
        {L"/x/host.ds", L"/x/host.properties", L"/x/host.ds"},
        {L"/usr/bin/KwqTSGateway", L"", L"/usr/bin/KwqTSGateway"},
        {L"", L"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(propertiesFilePathFor(c.path), c.properties);
        EXPECT_EQ(configFilePathFor(c.path), c.config);
    }
}

}  // namespace
}  // namespace kwq
