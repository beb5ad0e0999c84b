/*
 * Tests how the gateway's application context writes, reads and reports its XML configuration
 * file: the file a first start writes, settings that must load back unchanged after a save,
 * damaged files that load in part and report what was dropped, a partly read file that is kept
 * aside before the first save, unusable paths, saves from several threads, and the single
 * process-wide context. Each test runs in the ContextTest fixture, which supplies configPath,
 * installDir, eventLog and the readFile and writeFile helpers, and each TestContext loads the file
 * when it is built. Most inputs are made from kDefaultFile by text replacement, so a change to
 * what a first start writes must also be made there, or every derived case throws in replaced().
 */
#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "appcontext/appcontexttsgw.h"
#include "appcontext/installsettings.h"
#include "appcontext/servicetime.h"
#include "platform/registry/registry.h"
#include "contextfixture.h"
#include "testutil/logcapture.h"

namespace kwq::testing {
namespace {

using testutil::CapturedLogger;

// The file a first start writes: port, limit and cipher, no TLS switch, both
// message blocks disabled, one default policy per list, every log appender
// disabled with the default pattern.
const std::string kDefaultFile = R"(<?xml version="1.0" encoding="utf-8"?>
<server>
    <port>443</port>
    <maxConnections>30</maxConnections>
    <cipher>ALL:+HIGH:!EXPORT:!LOW:!MEDIUM</cipher>
    <config>
        <consent>
            <enabled>false</enabled>
        </consent>
        <serviceMessage>
            <enabled>false</enabled>
        </serviceMessage>
        <policy>
            <connectionAuthorizations>
                <connectionAuthorization>
                    <uid>1</uid>
                    <policyName>Allow Users</policyName>
                    <policyOrder>1</policyOrder>
                    <enabled>true</enabled>
                    <methodes>3</methodes>
                    <userGroups>
                        <userGroup>BUILTIN\Users</userGroup>
                        <userGroup>BUILTIN\Administrators</userGroup>
                    </userGroups>
                    <computerGroups/>
                    <redirection>1</redirection>
                    <customDeviceOptions>0</customDeviceOptions>
                </connectionAuthorization>
            </connectionAuthorizations>
            <resourceAuthorizations>
                <resourceAuthorization>
                    <uid>1</uid>
                    <policyName>Allow Users</policyName>
                    <policyDescription>Allow all Users</policyDescription>
                    <enabled>true</enabled>
                    <userGroups>
                        <userGroup>BUILTIN\Users</userGroup>
                        <userGroup>BUILTIN\Administrators</userGroup>
                    </userGroups>
                    <computerIPs/>
                    <portList/>
                </resourceAuthorization>
            </resourceAuthorizations>
        </policy>
        <logging>
            <logLevel>20000</logLevel>
            <console>
                <layout>log4cplus::PatternLayout</layout>
                <conversationPattern>%d{%Y.%m.%d %H:%M:%S.%q} [%-15.15x] %-15.15c %-5.5p - %m%n</conversationPattern>
                <enabled>false</enabled>
            </console>
            <dailyrollingfile>
                <layout>log4cplus::PatternLayout</layout>
                <conversationPattern>%d{%Y.%m.%d %H:%M:%S.%q} [%-15.15x] %-15.15c %-5.5p - %m%n</conversationPattern>
                <enabled>false</enabled>
                <filename>RADU.log</filename>
                <maxBackupIndex>10</maxBackupIndex>
                <schedule>3</schedule>
            </dailyrollingfile>
            <file>
                <layout>log4cplus::PatternLayout</layout>
                <conversationPattern>%d{%Y.%m.%d %H:%M:%S.%q} [%-15.15x] %-15.15c %-5.5p - %m%n</conversationPattern>
                <enabled>false</enabled>
                <filename>RADU.log</filename>
            </file>
            <rollingfile>
                <layout>log4cplus::PatternLayout</layout>
                <conversationPattern>%d{%Y.%m.%d %H:%M:%S.%q} [%-15.15x] %-15.15c %-5.5p - %m%n</conversationPattern>
                <enabled>false</enabled>
                <filename>RADU.log</filename>
                <maxBackupIndex>10</maxBackupIndex>
                <maxFileSize>10485760</maxFileSize>
            </rollingfile>
            <win32debug>
                <layout>log4cplus::PatternLayout</layout>
                <conversationPattern>%d{%Y.%m.%d %H:%M:%S.%q} [%-15.15x] %-15.15c %-5.5p - %m%n</conversationPattern>
                <enabled>false</enabled>
            </win32debug>
        </logging>
    </config>
</server>
)";

// Replaces only the first occurrence. Throwing when the text is absent makes a case whose damage
// no longer fits the default file fail loudly, instead of quietly testing the undamaged file; for
// example replaced(kDefaultFile, "<port>443", "<port>0") changes only the port element.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("no " + from + " in the default file");
    return text.replace(at, from.size(), to);
}

// The text from the indented opening line of the single default connection policy up to, but not
// including, the line that closes the list, so it ends with the policy's closing tag and its
// newline and can be inserted again just before that closing line.
const std::string kConnectionPolicyBlock =
    kDefaultFile.substr(kDefaultFile.find("                <connectionAuthorization>"),
                        kDefaultFile.find("            </connectionAuthorizations>") -
                            kDefaultFile.find("                <connectionAuthorization>"));

// The default file with a second connection policy (uid 2) after the first.
std::string withSecondConnectionPolicy(const std::string& change = std::string(),
                                       const std::string& to = std::string()) {
    // The copy differs from the first policy only in its uid, so any further change damages only
    // this second entry and leaves policy 1 whole; tests can then see whether entries before a
    // damaged one survive.
    std::string second = replaced(kConnectionPolicyBlock, "<uid>1</uid>", "<uid>2</uid>");
    // An empty change skips the second replacement; a change that is not in the block throws
    // through replaced.
    if (!change.empty()) second = replaced(second, change, to);
    // Inserting the copy right before the list's closing line keeps the default indentation, so
    // the result differs from kDefaultFile only by the added block.
    return replaced(kDefaultFile, "            </connectionAuthorizations>",
                    second + "            </connectionAuthorizations>");
}

TEST_F(ContextTest, FirstStartWritesTheDefaultFileAndALoadSavesTheSameBytes) {
    {
        // The inner block destroys the first context before the second one reads what it wrote.
        TestContext first;
        EXPECT_EQ(readFile(configPath()), kDefaultFile);
        EXPECT_EQ(first.getConsentMessage(), L"standard consent message");
        // A first start does not raise the counter, yet the next new uid is still 2, one above the
        // default policy's uid 1.
        EXPECT_EQ(first.getCapUidCounter(), 0) << "the defaults do not move the uid counters";
        // The first new uid is above the default policy's uid 1.
        EXPECT_EQ(first.getNextCapUID(), 2);
    }
    EXPECT_TRUE(std::filesystem::is_directory(debugFolder()));
    platform::RegistryKey lsa;
    ASSERT_EQ(platform::RegistryKey::open(platform::RegistryHive::LocalMachine, kLsaRegistryKey, lsa),
              platform::kErrorSuccess);
    // The value starts at 7 so that a query leaving it untouched cannot pass as the expected 0.
    std::uint32_t forceguest = 7;
    EXPECT_EQ(lsa.queryDword(L"forceguest", forceguest), platform::kErrorSuccess);
    EXPECT_EQ(forceguest, 0u);

    TestContext loaded;
    // Loading the same file raises both counters to the highest uid read, 1, where the first start
    // left them at 0.
    EXPECT_EQ(loaded.getCapUidCounter(), 1);
    EXPECT_EQ(loaded.getRapUidCounter(), 1);
    ASSERT_EQ(loaded.getConnectionPolicies().size(), 1u);
    EXPECT_EQ(loaded.getConnectionPolicies()[0]->userGroups,
              (std::vector<std::wstring>{L"BUILTIN\\Users", L"BUILTIN\\Administrators"}));
    // The default file's consent block holds only its enabled element, so no message text is read
    // from it.
    EXPECT_EQ(loaded.getConsentMessage(), L"") << "a disabled consent block keeps the text of construction";
    const std::filesystem::path copy = installDir() / "copy.cfg";
    loaded.saveConfig(copy);
    // Loading and then saving the default file must give back exactly the bytes a first start
    // wrote.
    EXPECT_EQ(readFile(copy), kDefaultFile);
}

TEST_F(ContextTest, SavedSettingsLoadBackUnchanged) {
    {
        TestContext first;
        TlsSettings tls;
        // Leading and trailing blanks are part of the value and must not be trimmed on either side
        // of the file.
        tls.cipher = L"  HIGH:!aNULL ";
        tls.enableTLSv1 = true;
        tls.enableTLSv1_2 = false;
        first.setTlsSettings(tls);
        first.setPort(8443);
        first.setMaxConnections(7);
        // The message holds XML's special characters and a CRLF, which must survive escaping on
        // save and unescaping on load.
        first.setConsentSettings(ConsentSettings{true, true, L"  Zustimmung & <Regeln>\r\n "});
        // The new policy copies the default one and changes only some fields, so the rest of the
        // round trip is covered by the default values.
        auto policy = std::make_shared<ConnectionPolicy>(*first.getConnectionPolicies()[0]);
        policy->uid = 5;
        policy->policyName = L" spaced name ";
        policy->computerGroups = {L"DOM\\PCs", L"DOM\\Laptops"};
        policy->redirection = DeviceRedirection::CUSTOM;
        // A negative option value must come back as written.
        policy->customDeviceOptions = -2;
        first.mergeConnectionPolicies({first.getConnectionPolicies()[0], policy});
        first.saveConfig(configPath());
    }
    TestContext loaded;
    EXPECT_EQ(loaded.getPort(), 8443);
    EXPECT_EQ(loaded.getMaxConnections(), 7);
    TlsSettings tls = loaded.getTlsSettings();
    EXPECT_EQ(tls.cipher, L"  HIGH:!aNULL ");
    EXPECT_TRUE(tls.enableTLSv1);
    // Versions 1.1 and 1.3 are never set in this test, so the expected true values are the
    // defaults of a TlsSettings.
    EXPECT_TRUE(tls.enableTLSv1_1);
    EXPECT_FALSE(tls.enableTLSv1_2);
    EXPECT_TRUE(tls.enableTLSv1_3);
    ConsentSettings consent = loaded.getConsentSettings();
    EXPECT_TRUE(consent.enabled);
    EXPECT_TRUE(consent.forced);
    EXPECT_EQ(consent.message, L"  Zustimmung & <Regeln>\r\n ");
    auto policies = loaded.getConnectionPolicies();
    ASSERT_EQ(policies.size(), 2u);
    EXPECT_EQ(policies[1]->uid, 5);
    EXPECT_EQ(policies[1]->policyName, L" spaced name ");
    EXPECT_EQ(policies[1]->computerGroups, (std::vector<std::wstring>{L"DOM\\PCs", L"DOM\\Laptops"}));
    EXPECT_EQ(policies[1]->redirection, DeviceRedirection::CUSTOM);
    EXPECT_EQ(policies[1]->customDeviceOptions, -2);
    // The counter follows the highest uid loaded, here 5 from the second policy.
    EXPECT_EQ(loaded.getCapUidCounter(), 5);
}

// Messages an operator prepares while they are switched off are kept by the
// file as set; a file without a disabled block's settings (a first start's,
// or one written before they were kept) loads as before and is saved again
// byte for byte.
TEST_F(ContextTest, MessagesSwitchedOffKeepTheirSettingsAcrossASaveAndALoad) {
    // Times are read in the form year-month abbreviation-day and 24-hour clock, the same form a
    // saved file uses for start and end.
    const auto start = timeFromText(L"2030-Mar-17 18:00:00");
    {
        TestContext first;
        first.setMessageSettings(ConsentSettings{false, true, L" Only for staff.\r\n"},
                                 ServiceMessageSettings{false, L"Maintenance & <backup>", 4, start,
                                                        start + boost::posix_time::hours(2)});
        first.saveConfig(configPath());
    }
    const std::string saved = readFile(configPath());
    TestContext loaded;
    const ConsentSettings consent = loaded.getConsentSettings();
    EXPECT_FALSE(consent.enabled);
    EXPECT_TRUE(consent.forced);
    EXPECT_EQ(consent.message, L" Only for staff.\r\n");
    const ServiceMessageSettings message = loaded.getServiceMessageSettings();
    EXPECT_FALSE(message.enabled);
    EXPECT_EQ(message.message, L"Maintenance & <backup>");
    EXPECT_EQ(message.start, start);
    EXPECT_EQ(message.end, start + boost::posix_time::hours(2));
    // Only the numbering is lost across the file: enabled, texts and both times return as set.
    EXPECT_EQ(message.id, 0u) << "the id is not kept; a switched-off message is not numbered";
    // One hour after the start lies inside the two-hour window, yet a switched-off message is not
    // due.
    EXPECT_FALSE(loaded.isServiceMessageDue(0, start + boost::posix_time::hours(1)));
    const std::filesystem::path copy = installDir() / "copy.cfg";
    loaded.saveConfig(copy);
    EXPECT_EQ(readFile(copy), saved);

    // A file of before: the blocks hold only their enabled element.
    writeFile(configPath(), kDefaultFile);
    // A file with only enabled elements gives empty texts and forced false, and saving it writes
    // the same bytes, so a file from before is not changed by a load and a save.
    TestContext old;
    EXPECT_EQ(old.getConsentSettings().message, L"");
    EXPECT_FALSE(old.getConsentSettings().forced);
    EXPECT_EQ(old.getServiceMessageSettings().message, L"");
    old.saveConfig(copy);
    EXPECT_EQ(readFile(copy), kDefaultFile);
}

// What a load keeps when the file is damaged.
struct LoadCase {
    // Each field after the file is the state the case expects after loading; the two counters are
    // the cap and rap uid counters.
    const char* name;
    std::string file;
    std::int32_t port;
    std::wstring cipher;
    bool tls12;
    std::size_t connectionPolicies;
    std::size_t resourcePolicies;
    std::int32_t capUid;
    std::int32_t rapUid;
    // A substring expected in both the ERROR log line and the event log; null means neither log
    // may receive anything.
    const char* errorMentions;  // text of the ERROR line, or null when none is due
};

// An event about the configuration: error, category 2, message 1000.
const std::string kConfigEvent = " ERROR 2 1000 The KWQ Gateway encountered the following Error: Configuration file ";

// The cases fall into groups. A bad single value falls back to the key's default and loading goes
// on; a damaged policy ends that policy list, with its uid counter left at 0 and the other list
// still loaded, as in the case without customDeviceOptions where the connection list is empty but
// the resource list holds 1; a bad value of another kind ends all loading, leaving both lists
// empty and both counters 0; an unreadable file gives an error naming the line of the failure.
TEST_F(ContextTest, DamagedFilesLoadWhatTheyCanAndSayWhatWasDropped) {
    const std::wstring cipher = L"ALL:+HIGH:!EXPORT:!LOW:!MEDIUM";
    const std::string cipherLine = "    <cipher>ALL:+HIGH:!EXPORT:!LOW:!MEDIUM</cipher>\n";
    const LoadCase cases[] = {
        // Default for the key.
        {"malformed TLS switch", replaced(kDefaultFile, cipherLine, cipherLine + "    <enableTLSv1_2>maybe</enableTLSv1_2>\n"),
         443, cipher, true, 1, 1, 1, 1, "server.enableTLSv1_2 = \"maybe\""},
        {"TLS switch as 0", replaced(kDefaultFile, cipherLine, cipherLine + "    <enableTLSv1_2> 0 </enableTLSv1_2>\n"),
         443, cipher, false, 1, 1, 1, 1, nullptr},
        {"port with blanks", replaced(kDefaultFile, "<port>443</port>", "<port> 8443\n</port>"), 8443, cipher, true, 1,
         1, 1, 1, nullptr},
        {"no port, no cipher",
         replaced(replaced(kDefaultFile, "    <port>443</port>\n", ""), cipherLine, ""), 443, cipher, true, 1, 1, 1,
         1, nullptr},
        // The block ends.
        {"policy without customDeviceOptions",
         replaced(kDefaultFile, "                    <customDeviceOptions>0</customDeviceOptions>\n", ""), 443,
         cipher, true, 0, 1, 0, 1, "customDeviceOptions is missing"},
        {"second policy without uid", withSecondConnectionPolicy("<uid>2</uid>", ""), 443, cipher, true, 1, 1, 0, 1,
         "connectionAuthorization[2].uid is missing"},
        {"comment in the policy list",
         replaced(kDefaultFile, "            </connectionAuthorizations>",
                  "                <!-- retired -->\n            </connectionAuthorizations>"),
         443, cipher, true, 1, 1, 0, 1, "<xmlcomment>[2].uid is missing"},
        {"resource policy without portList",
         replaced(kDefaultFile, "                    <portList/>\n", ""), 443, cipher, true, 1, 0, 1, 0,
         "portList is missing"},
        // Loading ends.
        {"port not a number", replaced(kDefaultFile, "<port>443</port>", "<port>https</port>"), 443, L"", true, 0, 0, 0,
         0, "server.port = \"https\""},
        {"limit out of range", replaced(kDefaultFile, "<maxConnections>30", "<maxConnections>99999999999"), 443, cipher,
         true, 0, 0, 0, 0, "server.maxConnections = \"99999999999\""},
        {"methodes with a blank", withSecondConnectionPolicy("<methodes>3", "<methodes> 3"), 443, cipher, true, 1, 0, 0,
         0, "methodes = \" 3\""},
        {"redirection as a word", replaced(kDefaultFile, "<redirection>1", "<redirection>CUSTOM"), 443, cipher, true, 0,
         0, 0, 0, "redirection = \"CUSTOM\""},
        {"policyOrder beyond 16 bits", replaced(kDefaultFile, "<policyOrder>1", "<policyOrder>40000"), 443, cipher,
         true, 0, 0, 0, 0, "policyOrder = \"40000\""},
        {"uid not a number", replaced(kDefaultFile, "<uid>1</uid>", "<uid>one</uid>"), 443, cipher, true, 0, 0, 0, 0,
         "uid = \"one\""},
        {"consent enabled not a boolean",
         replaced(kDefaultFile, "<enabled>false</enabled>\n        </consent>", "<enabled>yes</enabled>\n        </consent>"),
         443, cipher, true, 0, 0, 0, 0, "server.config.consent.enabled = \"yes\""},
        {"service message start not a time",
         replaced(kDefaultFile, "<enabled>false</enabled>\n        </serviceMessage>",
                  "<enabled>true</enabled>\n<message>m</message><start>tomorrow</start><end>2030-Jan-01 00:00:00</end>\n"
                  "        </serviceMessage>"),
         443, cipher, true, 0, 0, 0, 0, "server.config.serviceMessage.start = \"tomorrow\""},
        {"port beyond 16 bits", replaced(kDefaultFile, "<port>443", "<port>70000"), 443, L"", true, 0, 0, 0, 0,
         "server.port = \"70000\" is not a port number from 1 to 65535"},
        {"negative port", replaced(kDefaultFile, "<port>443", "<port>-5"), 443, L"", true, 0, 0, 0, 0,
         "server.port = \"-5\" is not a port number"},
        {"port 0", replaced(kDefaultFile, "<port>443", "<port>0"), 443, L"", true, 0, 0, 0, 0,
         "server.port = \"0\" is not a port number"},
        {"highest port", replaced(kDefaultFile, "<port>443", "<port>65535"), 65535, cipher, true, 1, 1, 1, 1, nullptr},
        // The file cannot be read: nothing is read, the lists are not emptied.
        {"not XML", "<server><port>1</port>", 443, L"", true, 0, 0, 0, 0, "could not be read (line 1: "},
        {"truncated", kDefaultFile.substr(0, kDefaultFile.find("</policyName>")), 443, L"", true, 0, 0, 0, 0,
         "could not be read (line 17: "},
        {"not UTF-8", replaced(kDefaultFile, "Allow all Users", "Allow \xff Users"), 443, L"", true, 0, 0, 0, 0,
         "could not be read (line 34: invalid UTF-8 byte sequence)"},
        {"empty file", "", 443, cipher, true, 0, 0, 0, 0, "is empty or holds no server element"},
    };
    // Each case rewrites the file and removes the event log first, so that only this case's events
    // can be found afterwards.
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(configPath(), c.file);
        std::filesystem::remove(eventLog());
        // The captured logger exists before the context is built, so it sees every line written
        // while the file is loaded.
        CapturedLogger log("appcontext", CapturedLogger::Levels::LoggersOwn);
        {
            // The context lives only in this block, so the checks of the log and event file below
            // run after it has been destroyed.
            TestContext context;
            EXPECT_EQ(context.getPort(), c.port);
            EXPECT_EQ(context.getTlsSettings().cipher, c.cipher);
            EXPECT_EQ(context.getTlsSettings().enableTLSv1_2, c.tls12);
            EXPECT_EQ(context.getConnectionPolicies().size(), c.connectionPolicies);
            EXPECT_EQ(context.getResourcePolicies().size(), c.resourcePolicies);
            EXPECT_EQ(context.getCapUidCounter(), c.capUid);
            EXPECT_EQ(context.getRapUidCounter(), c.rapUid);
        }
        if (c.errorMentions == nullptr) {
            // A case without an expected error must write no log line and no event at all, not
            // even a warning.
            EXPECT_TRUE(log->lines().empty()) << log->lines().front();
            EXPECT_EQ(readFile(eventLog()), "");
        } else {
            EXPECT_TRUE(log->contains(c.errorMentions)) << "no ERROR line mentions " << c.errorMentions;
            // The same text as an event, naming the file.
            const std::string events = readFile(eventLog());
            // The event must begin with the fixed error prefix followed by the configuration path,
            // and it must also carry the same text as the log line.
            EXPECT_NE(events.find(kConfigEvent + configPath().string()), std::string::npos) << events;
            EXPECT_NE(events.find(c.errorMentions), std::string::npos) << events;
        }
    }
}

// A file whose reading stopped before its end is kept beside it before the
// first save replaces it by what was read; the event log names the copy.
TEST_F(ContextTest, AFileReadOnlyInPartIsKeptBeforeTheFirstSave) {
    // The NUL byte sits inside the port list of the second policy's resource block, after the
    // connection policies.
    std::string withNul = withSecondConnectionPolicy();
    withNul = replaced(withNul, "<portList/>", std::string("<portList>3389") + '\0' + "</portList>");
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"policy list ends early", withSecondConnectionPolicy("<uid>2</uid>", "")},
        {"loading ends", withSecondConnectionPolicy("<methodes>3", "<methodes>0")},
        {"not XML", replaced(kDefaultFile, "</server>", "")},
        {"a NUL byte", withNul},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the install directory for each case keeps copies made in earlier cases from
        // being counted.
        for (const auto& entry : std::filesystem::directory_iterator(installDir())) std::filesystem::remove(entry);
        writeFile(configPath(), c.file);
        std::filesystem::remove(eventLog());
        TestContext context;
        const auto copies = [&] {
            std::vector<std::filesystem::path> found;
            for (const auto& entry : std::filesystem::directory_iterator(installDir())) {
                const std::string name = entry.path().filename().string();
                // A kept copy is named KwqTsGateWay.cfg. (17 characters) followed by something and
                // then .old (4 characters); requiring more than 17 + 4 = 21 characters makes sure
                // that something is not empty.
                if (name.rfind("KwqTsGateWay.cfg.", 0) == 0 && name.size() > 21 && name.substr(name.size() - 4) == ".old")
                    found.push_back(entry.path());
            }
            return found;
        };
        // Loading alone must copy nothing; only a save that would overwrite the partly read file
        // does.
        EXPECT_TRUE(copies().empty()) << "nothing is copied before a save";

        context.saveConfig(configPath());
        auto kept = copies();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(readFile(kept[0]), c.file) << "the copy holds the file as it was";
        // The saved file holds only what was read, so it differs from the damaged original now
        // kept in the copy.
        EXPECT_NE(readFile(configPath()), c.file);
        const std::string events = readFile(eventLog());
        // The copy is reported as a warning of category 2 and message 1000, naming the path of the
        // copy.
        EXPECT_NE(events.find(" WARNING 2 1000 "), std::string::npos) << events;
        EXPECT_NE(events.find("was kept as " + kept[0].string()), std::string::npos) << events;

        context.saveConfig(configPath());
        // The copy is made only once per context, before its first save.
        EXPECT_EQ(copies().size(), 1u) << "only the first save keeps a copy";
        // A new context reads the rewritten file whole, so its save must not add another copy.
        TestContext again;
        again.saveConfig(configPath());
        EXPECT_EQ(copies().size(), 1u) << "a file read whole is not copied";
    }
}

TEST_F(ContextTest, AConfigurationPathThatIsADirectoryIsReportedAndNothingIsRead) {
    std::filesystem::create_directories(configPath());
    TestContext context;
    EXPECT_EQ(context.getPort(), 443);
    // Unlike a first start, a path that exists but cannot be read gets no defaults: the cipher
    // stays empty and there are no policies.
    EXPECT_EQ(context.getTlsSettings().cipher, L"") << "nothing was read, not even the defaults of a first start";
    EXPECT_TRUE(context.getConnectionPolicies().empty());
    const std::string events = readFile(eventLog());
    EXPECT_NE(events.find(kConfigEvent + configPath().string() +
                          " could not be read (read error: Is a directory); no setting or policy was loaded from it"),
              std::string::npos)
        << events;
}

TEST_F(ContextTest, ListEntriesAreEveryChildWhateverItsName) {
    // The first user group becomes an element with another name followed by an XML comment, while
    // the second group is kept.
    writeFile(configPath(), replaced(kDefaultFile, "                        <userGroup>BUILTIN\\Users</userGroup>\n",
                                     "                        <group>DOM\\A</group><!--note-->\n"));
    TestContext context;
    auto policies = context.getConnectionPolicies();
    ASSERT_EQ(policies.size(), 1u);
    // Every child counts as an entry in document order, the comment's text included, so three
    // entries come back.
    EXPECT_EQ(policies[0]->userGroups,
              (std::vector<std::wstring>{L"DOM\\A", L"note", L"BUILTIN\\Administrators"}));
}

TEST_F(ContextTest, AFirstStartThatCannotWriteRunsWithTheDefaults) {
    // An install directory below a plain file cannot be written by anybody.
    writeFile(installDir() / "plain", "x");
    const std::filesystem::path unwritable = installDir() / "plain" / "gateway";
    // Writing this value into the fixture's registry tree under root_ makes the context take the
    // unwritable path as its install directory.
    writeFile(root_.path() / "var/lib/kwqgateway/registry/HKEY_LOCAL_MACHINE/Software/Veldmark/KWQ-GATEWAY" /
                  "InstallDir.sz",
              unwritable.string());
    TestContext context;
    EXPECT_EQ(context.getConfigPath(), unwritable / "KwqTsGateWay.cfg");
    // The first start still runs with the default policy and cipher in memory even though they
    // could not be written.
    EXPECT_EQ(context.getConnectionPolicies().size(), 1u);
    EXPECT_EQ(context.getTlsSettings().cipher, L"ALL:+HIGH:!EXPORT:!LOW:!MEDIUM");
    // An explicit save to that path fails with the XML writer's error rather than being ignored.
    EXPECT_THROW(context.saveConfig(context.getConfigPath()), boost::property_tree::xml_parser_error);
}

// Four threads each set the limit and save twenty times; whichever save comes last, the file must
// be one whole file, never a mix of two writes.
TEST_F(ContextTest, ConcurrentSavesLeaveAWholeFile) {
    TestContext context;
    std::vector<std::thread> savers;
    for (int i = 0; i < 4; ++i) {
        savers.emplace_back([&context, this, i] {
            for (int k = 0; k < 20; ++k) {
                context.setMaxConnections(100 + i);
                context.saveConfig(configPath());
            }
        });
    }
    for (auto& saver : savers) saver.join();
    std::string text = readFile(configPath());
    // The limit is whichever value from 100 to 103 was saved last, so only the text between the
    // tags is compared loosely.
    const std::size_t from = text.find("<maxConnections>");
    const std::size_t to = text.find("</maxConnections>");
    ASSERT_NE(to, std::string::npos);
    // Putting back the default value of 30 must give exactly the default file; an interleaved or
    // cut file would differ elsewhere.
    EXPECT_EQ(text.replace(from, to - from, "<maxConnections>30"), kDefaultFile);
}

}  // namespace
}  // namespace kwq::testing

namespace kwq::testing {
namespace {

// Two threads asking at the same time must get the same object, which is also what a later call
// returns, with the product name and the fixture's configuration path.
TEST_F(ContextTest, TheProcessHasOneContextBuiltOnFirstAccess) {
    AppContextTsGateway* seen[2] = {nullptr, nullptr};
    std::thread a([&] { seen[0] = &AppContextTsGateway::getInstance(); });
    std::thread b([&] { seen[1] = &AppContextTsGateway::getInstance(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], &AppContextTsGateway::getInstance());
    EXPECT_EQ(seen[0]->getProductName(), "KWQ-GATEWAY");
    EXPECT_EQ(seen[0]->getConfigPath(), configPath());
}

}  // namespace
}  // namespace kwq::testing
