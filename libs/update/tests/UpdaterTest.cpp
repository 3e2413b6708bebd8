/*
 * Drives an Updater from feed check to started setup against a local host, with a stub program in
 * place of the real setup. A test first calls make() to create the updater, then installWith()
 * publishes the files, checks, installs and returns the final state. The outcome is judged by that
 * state, the download folder, the host's request log, the number of quit calls and the record
 * file, whose existence shows that the stub ran. The updater's work goes on in the background, so
 * the tests poll for each phase with a time limit.
 */
#include "qn/update/Updater.h"

#include "UpdateTestSupport.h"

#include <qn/test/TempFolder.h>
#include <qn/test/Wait.h>

#include <gtest/gtest.h>

#include <fcntl.h>

using namespace qn::update;
using namespace qn::update::test;

namespace {

// The offered 27.0.1 is newer than the 26.11.4 that make() reports as installed. The address goes
// into the XML attribute unescaped, so it must not contain an ampersand, a quote or an angle
// bracket.
std::string feedFor(const std::string& setupUrl) {
    return "<Products><Product ProductId=\"LumoraNative\" Version=\"27.0.1\" Url=\"" + setupUrl +
           "\" ChangelogUrl=\"https://h/log\" /></Products>";
}

// Members are destroyed in reverse order, and this order is needed: the updater goes first, while
// the host and the counter its callback uses still exist, and the folder goes last.
struct UpdaterFixture : ::testing::Test {
    qn::test::TempFolder folder{"qn-updater"};
    UpdateHost host{folder.path() / "host"};
    fs::path downloads = folder.path() / "downloads";
    fs::path record = folder.path() / "record.txt";
    std::string setup = readFile(QN_STUB_SETUP);
    TestSigning signing;
    std::atomic<int> quits{0};
    std::unique_ptr<Updater> updater;

    // The started setup learns the record path from the environment, so it must be set before any
    // install. The final 1 replaces a value left by an earlier test, whose folder was another one.
    void SetUp() override { ::setenv("QN_STUB_RECORD", record.c_str(), 1); }

    void make(const std::string& trustedPem, const std::string& signerName = "Varnel") {
        Updater::Options o;
        o.productId = "LumoraNative";
        o.version = "26.11.4";
        o.feedUrl = host.url("/feed.xml");
        o.downloadFolder = downloads;
        o.signerCertificatePem = trustedPem;
        o.signerName = signerName;
        Updater::Callbacks c;
        // Only counts the request to quit, so the test process lives on to inspect the result.
        c.quit = [this] { ++quits; };
        updater = std::make_unique<Updater>(std::move(o), std::move(c));
    }

    // Publishes the setup with `signature`, checks, and installs.
    UpdateState installWith(const std::string& content, const std::string* signature) {
        host.put("LumoraNativeSetup.exe", content);
        // A null signature publishes no .p7s file, which is how the unsigned case is made.
        if (signature) host.put("LumoraNativeSetup.exe.p7s", *signature);
        host.put("feed.xml", feedFor(host.url("/LumoraNativeSetup.exe")));
        EXPECT_TRUE(updater->check(true));
        EXPECT_TRUE(qn::test::waitUntil([&] { return updater->state().phase == UpdatePhase::available; }, 10'000));
        // Repeated until it returns true, so a refusal just after the phase change does not fail
        // the test.
        EXPECT_TRUE(qn::test::waitUntil([&] { return updater->install(); }, 5'000));
        // A refused setup ends in the failed phase and a started one in a quit call. `quits` is
        // never reset, so after one success a second call in the same test would stop waiting here
        // at once.
        EXPECT_TRUE(qn::test::waitUntil([&] {
            const auto p = updater->state().phase;
            return p == UpdatePhase::failed || quits > 0;
        }, 20'000));
        return updater->state();
    }
};

} // namespace

TEST_F(UpdaterFixture, ASignedSetupStartsOnceWithItsWordsAndNothingOfOurs) {
    make(signing.caPem());
    // A descriptor without close-on-exec must not reach the setup.
    const int leaked = ::open("/dev/null", O_RDONLY);
    const std::string signature = signing.sign(setup);
    const UpdateState state = installWith(setup, &signature);
    EXPECT_EQ(state.phase, UpdatePhase::starting) << state.error;
    ASSERT_TRUE(qn::test::waitUntil([&] { return fs::exists(record); }, 10'000));
    // The record is compared as a whole, so a missing, additional or reordered line fails the
    // test.
    EXPECT_EQ(readFile(record), "arg /SILENT\narg /SUPPRESSMSGBOXES\narg /NORESTART\narg /CLOSEAPPLICATIONS\n"
                                "arg /UPDATE=1\nown session yes\nstdin /dev/null\n");
    EXPECT_EQ(quits, 1);
    // The stored name is the published one with the offered version put before the extension.
    const fs::path file = downloads / "LumoraNativeSetup_27.0.1.exe";
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(downloads).permissions() & fs::perms::all, fs::perms::owner_all);
    // The cache-defeating time query, and the signature beside the setup.
    const std::string requests = host.requests();
    // The question mark keeps the two searches apart: a request for the .p7s file cannot satisfy
    // the first one.
    EXPECT_NE(requests.find("/LumoraNativeSetup.exe?"), std::string::npos);
    EXPECT_NE(requests.find("/LumoraNativeSetup.exe.p7s?"), std::string::npos);
    ::close(leaked);
}

TEST_F(UpdaterFixture, BadlySignedSetupsAreDeletedAndNeverRun) {
    // Has the same CA and signer names as `signing` but different keys, so only the cryptographic
    // check can tell them apart.
    const TestSigning otherCa;
    const Key key = newKey();
    CertOptions past = named("Varnel");
    past.notBeforeDays = -30;
    past.notAfterDays = -1;
    const Cert expired = makeCert(past, key.get(), signing.ca.get(), signing.caKey.get());
    CertOptions server = named("Varnel");
    // makeCert() then writes serverAuth as the extended key usage instead of codeSigning.
    server.codeSigning = false;
    const Cert notForCode = makeCert(server, key.get(), signing.ca.get(), signing.caKey.get());
    // Contains the expected name as a substring, so it would pass if the names were searched
    // rather than compared in full.
    const Cert containsName = makeCert(named("Not Varnel Ltd"), key.get(), signing.ca.get(), signing.caKey.get());
    std::string tampered = setup;
    // Flips the lowest bit of the middle byte. The size stays the same, and the signature used for
    // this case was made over the unchanged setup.
    tampered[tampered.size() / 2] ^= 1;
    const std::string good = signing.sign(setup);

    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> signature;
        std::string error; // a prefix of the state's error
    };
    const std::string unsigned_ = "the downloaded setup is not correctly signed (";
    const Case cases[] = {
        {"no signature", setup, std::nullopt, unsigned_ + "no signature), it was not started"},
        {"one byte changed", tampered, good, unsigned_ + "content verify error"},
        {"another CA", setup, otherCa.sign(setup), unsigned_ + "certificate verify error"},
        {"expired", setup, signDetached(setup, expired.get(), key.get()),
         unsigned_ + "certificate verify error: Verify error: certificate has expired"},
        {"no codeSigning", setup, signDetached(setup, notForCode.get(), key.get()),
         unsigned_ + "the signer's certificate is not for code signing), it was not started"},
        {"a name that only contains the signer's", setup, signDetached(setup, containsName.get(), key.get()),
         "the downloaded setup is signed by \"Not Varnel Ltd\", not Varnel - it was not started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's files, so a leftover signature cannot be served for the next
        // one.
        fs::remove_all(folder.path() / "host" / "files");
        make(signing.caPem());
        const UpdateState state = installWith(c.content, c.signature ? &*c.signature : nullptr);
        EXPECT_EQ(state.phase, UpdatePhase::failed);
        // rfind with position 0 matches only at the start, so this tests for a prefix and leaves
        // the rest of the error text open.
        EXPECT_EQ(state.error.rfind(c.error, 0), 0u) << state.error;
        EXPECT_TRUE(state.offer.has_value()); // may be tried again
        EXPECT_FALSE(fs::exists(downloads / "LumoraNativeSetup_27.0.1.exe"));
        EXPECT_FALSE(fs::exists(downloads / "LumoraNativeSetup_27.0.1.exe.p7s"));
        EXPECT_EQ(quits, 0);
        updater.reset();
    }
    // Checked once after the loop: a single case that ran the stub would have left the record
    // behind.
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(UpdaterFixture, WithoutATrustedCertificateEveryInstallFails) {
    make("");
    // The signature itself is good, so the missing trusted certificate is the only reason left for
    // the failure.
    const std::string signature = signing.sign(setup);
    const UpdateState state = installWith(setup, &signature);
    EXPECT_EQ(state.phase, UpdatePhase::failed);
    EXPECT_EQ(state.error.rfind("the downloaded setup is not correctly signed (", 0), 0u) << state.error;
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(UpdaterFixture, ChecksAndTheirPhases) {
    make(signing.caPem());
    EXPECT_FALSE(updater->install()); // no offer
    EXPECT_EQ(updater->state().phase, UpdatePhase::idle);

    // A product list without products is a valid feed and means up to date, unlike the text below,
    // which is no list at all.
    host.put("feed.xml", "<Products></Products>");
    ASSERT_TRUE(updater->check(false));
    ASSERT_TRUE(qn::test::waitUntil([&] { return updater->state().phase == UpdatePhase::upToDate; }, 10'000));
    EXPECT_GT(updater->state().lastCheck, 0);

    host.put("feed.xml", "not a feed");
    ASSERT_TRUE(qn::test::waitUntil([&] { return updater->check(false); }, 5'000));
    ASSERT_TRUE(qn::test::waitUntil([&] { return updater->state().phase == UpdatePhase::failed; }, 10'000));
    EXPECT_EQ(updater->state().error, "update check: the update feed is not a product list");

    // A second check while a (slow) download runs is refused.
    host.put("feed.xml", feedFor(host.url("/stream?bytes=400000000")));
    ASSERT_TRUE(qn::test::waitUntil([&] { return updater->check(false); }, 5'000));
    ASSERT_TRUE(qn::test::waitUntil([&] { return updater->state().phase == UpdatePhase::available; }, 10'000));
    ASSERT_TRUE(qn::test::waitUntil([&] { return updater->install(); }, 5'000));
    // Some bytes must have arrived before the refusal is tested, so that the download is really
    // running. The 400,000,000 bytes asked for keep it from ending too soon.
    ASSERT_TRUE(qn::test::waitUntil([&] { return updater->state().received > 0; }, 10'000));
    EXPECT_FALSE(updater->check(true));
    // Stop cancels the download at its next chunk and leaves no partial file.
    updater->stop();
    // After stop() the updater takes no new check either.
    EXPECT_FALSE(updater->check(true));
    for (const auto& entry : fs::directory_iterator(downloads)) ADD_FAILURE() << "left: " << entry.path();
}
