/*
 * Drives the configuration store through its public calls and checks the result on disk as well as
 * in memory, since most of its promises concern what a later start will read. A temporary home is
 * made before any Config, so the objects work on files in that folder, and a fresh Config on the
 * same home stands for a restart of the program. Tests damage, hand-edit or block config.json or
 * the key file either between two such objects or under a live one. The kill test lets a child
 * process do the saving instead, and the last test covers the resource file lookup, which needs no
 * Config.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "support/read_file.h"
#include "temp_home.h"

using nimbrel::core::Config;
using nimbrel::core::Json;
namespace fs = std::filesystem;
using nimbrel::test_support::slurp;

namespace {

// Binary mode keeps the bytes as given, which the byte-for-byte comparisons rely on. The stream is
// a temporary that closes at the end of its statement, so the text is out of its buffer before the
// caller opens a Config on the file.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Lower-case hex only. The third group must start with the version digit 4 and the fourth with 8,
// 9, a or b, the four digits whose top bits are the variant 10.
const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

}  // namespace

TEST(Config, FirstStartWritesEveryDefaultInOrderAndKeepsDeviceId) {
    nimbrel::testing::TempHome home;
    std::string id;
    {
        Config cfg;
        id = cfg.get_string("device_id");
        EXPECT_TRUE(std::regex_match(id, kUuid4)) << id;
    }
    Json file = Json::parse(slurp(home.data_dir() / "config.json"));
    std::vector<std::string> keys;
    for (auto& [k, v] : file.items())
        keys.push_back(k);
    std::vector<std::string> expected;
    for (auto& [k, v] : Config::DEFAULTS().items())
        expected.push_back(k);
    // Comparing vectors makes order count as well as presence: a missing, extra or moved key
    // fails.
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(file["threads"], 32);
    EXPECT_EQ(file["minimize_to_tray"], true);
    EXPECT_EQ(file["device_id"], id);

    // The second object finds the file of the first. Were the id generated again here, the device
    // would change its identity at every start.
    Config again;
    EXPECT_EQ(again.get_string("device_id"), id);
    EXPECT_FALSE(fs::exists(home.data_dir() / "crash.log")) << "a first start is no damaged file";
}

TEST(Config, StoredDefaultWinsOverCallerDefaultAndAbsentKeysAreNull) {
    nimbrel::testing::TempHome home;
    Config cfg;
    // The argument is ignored because the defaults already hold a value for this key. It counts
    // only where neither the file nor the defaults have one, as with theme_locked below.
    EXPECT_EQ(cfg.get("theme", "Тёмная"), "Системная");
    EXPECT_TRUE(cfg.get("theme_locked").is_null());
    EXPECT_TRUE(cfg.get("update_cache").is_null());
    EXPECT_EQ(cfg.get("theme_locked", true), true);
}

TEST(Config, IntegerReadsOfNumbersNoIntegerHoldsGiveTheFallback) {
    nimbrel::testing::TempHome home;
    write_text(home.data_dir() / "config.json",
               R"({"a": 48, "b": -3, "c": 2.9, "d": 1e308, "e": -1e308, "f": 18446744073709551615, "g": "7"})");
    Config cfg;
    // A fraction is cut towards zero, so 2.9 reads as 2. 1e308 and -1e308 lie far outside a long
    // long, and 18446744073709551615 is 2^64-1, above its maximum of 2^63-1, so these give the
    // fallback 5 instead of a wrapped or undefined conversion. The text "7" is not parsed as a
    // number and gives 5 too.
    const struct {
        const char* key;
        long long value;
    } cases[] = {{"a", 48}, {"b", -3}, {"c", 2}, {"d", 5}, {"e", 5}, {"f", 5}, {"g", 5}, {"absent", 5}};
    for (const auto& c : cases)
        EXPECT_EQ(cfg.get_int(c.key, 5), c.value) << c.key;
}

TEST(Config, FileValuesOverlayDefaultsAndUnknownKeysSurviveASave) {
    nimbrel::testing::TempHome home;
    write_text(home.data_dir() / "config.json",
               R"({"zz_future": {"a": [1, 2]}, "threads": 48, "theme": null, "device_id": "kept-id"})");
    {
        Config cfg;
        EXPECT_EQ(cfg.get("threads"), 48);
        EXPECT_TRUE(cfg.get("theme").is_null());  // a stored null is not replaced by the default
        // Changing one unrelated key rewrites the whole file, which is the moment a key unknown to
        // the defaults could be lost.
        cfg.set("autostart", true);
    }
    Json file = Json::parse(slurp(home.data_dir() / "config.json"));
    EXPECT_EQ(file["zz_future"], Json::parse(R"({"a": [1, 2]})"));
    EXPECT_EQ(file["device_id"], "kept-id");
    EXPECT_EQ(file.items().begin().key(), "jwt");  // defaults keep their place ahead of foreign keys
    EXPECT_EQ((--file.end()).key(), "zz_future");
}

TEST(Config, DamagedFileYieldsDefaultsAndIsReplaced) {
    // Nested deeper than any settings need: copying and saving it would exhaust the stack at every start.
    const std::string deep = R"({"threads": 4, "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Damage includes more than text that fails to parse: an array and a bare string are valid
    // JSON but no object, and an empty file holds no value at all. The last input is well formed
    // and sets threads to 4, yet must be refused for its depth.
    const std::string cases[] = {"[1, 2, 3]", "{\"threads\": 4", "not json at all", "", "\"just a string\"", deep};
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        // A new home for each input, so that the count of copies set aside below sees only the
        // copy of this round.
        nimbrel::testing::TempHome home;
        write_text(home.data_dir() / "config.json", text);
        Config cfg;
        // 32 is the default. Two of the inputs name threads as 4, so this also shows that nothing
        // is salvaged from a damaged file.
        EXPECT_EQ(cfg.get("threads"), 32);
        Json file = Json::parse(slurp(home.data_dir() / "config.json"));
        EXPECT_TRUE(std::regex_match(file["device_id"].get<std::string>(), kUuid4));
        // An equal count means no key of the damaged text, such as the deep input's "x", was
        // carried into the new file.
        EXPECT_EQ(file.size(), Config::DEFAULTS().size());
        // What the file held stays beside it, byte for byte, for a repair by hand.
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(home.data_dir()))
            if (entry.path().filename().string().rfind("config.json.corrupt-", 0) == 0) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(slurp(aside[0]), text);
        const std::string crash = slurp(home.data_dir() / "crash.log");
        EXPECT_NE(crash.find("[config]"), std::string::npos) << crash;
        // The log names the copy, so whoever reads it can find the old content.
        EXPECT_NE(crash.find("copied aside to " + aside[0].filename().string()), std::string::npos) << crash;
    }
}

TEST(Config, WritesNonAsciiAsItselfWithTwoSpaceIndent) {
    nimbrel::testing::TempHome home;
    Config cfg;
    cfg.set("theme", "Тёмная");
    std::string text = slurp(home.data_dir() / "config.json");
    // The leading line break and exactly two blanks pin the indent of a top-level key.
    EXPECT_NE(text.find("\n  \"theme\": \"Тёмная\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\\u"), std::string::npos);
}

TEST(Config, MapValuesAreHandedOutAsCopies) {
    nimbrel::testing::TempHome home;
    Config cfg;
    cfg.set("update_cache", Json{{"version", "2.3.0"}});
    // Both get() and all() are tried, with a change inside a nested object: sharing that inner
    // object would let a caller alter the settings without a save.
    Json copy = cfg.get("update_cache");
    copy["version"] = "9.9.9";
    Json all = cfg.all();
    all["update_cache"]["version"] = "8.8.8";
    EXPECT_EQ(cfg.get("update_cache")["version"], "2.3.0");
}

TEST(Config, FailedSaveKeepsValuesInMemoryAndRaisesNothing) {
    nimbrel::testing::TempHome home;
    Config cfg;
    fs::remove_all(home.data_dir());
    write_text(home.root() / "blocker", "");
    // The rename needs the target path to be free, hence the remove_all first. With a plain file
    // in the folder's place, no file can be created below it, so the save must fail.
    fs::rename(home.root() / "blocker", home.data_dir());  // the folder is now a plain file
    bool stored = true;
    EXPECT_NO_THROW(stored = cfg.set("threads", 64));
    EXPECT_FALSE(stored) << "the caller learns that the file does not hold the change";
    EXPECT_FALSE(cfg.saved());
    EXPECT_FALSE(cfg.last_save_error().empty());
    EXPECT_EQ(cfg.get("threads"), 64);

    // With the obstacle gone, save() has to create the folder again and write what memory kept:
    // the 64 set during the failure.
    fs::remove(home.data_dir());
    EXPECT_TRUE(cfg.save());
    EXPECT_TRUE(cfg.saved());
    EXPECT_EQ(Json::parse(slurp(home.data_dir() / "config.json"))["threads"], 64);
}

TEST(Config, FailedReplaceRemovesItsTemporaryFile) {
    nimbrel::testing::TempHome home;
    Config cfg;
    const std::string before = slurp(home.data_dir() / "config.json");
    // A non-empty folder in the file's place: the temporary file is written, the rename over it fails.
    fs::rename(home.data_dir() / "config.json", home.root() / "kept.json");
    fs::create_directories(home.data_dir() / "config.json" / "inside");
    EXPECT_FALSE(cfg.set("threads", 48));
    EXPECT_FALSE(fs::exists(home.data_dir() / "config.json.tmp"));
    EXPECT_EQ(slurp(home.root() / "kept.json"), before);
}

TEST(Config, CredentialsAreSealedAtRestAndPlainOnesAreAccepted) {
    nimbrel::testing::TempHome home;
    const std::string secrets[] = {"eyJhbGciOiJIUzI1NiJ9.jwt-secret", "refresh-secret-123", "api-key-secret-456",
                                   "agent-token-secret-789"};
    {
        Config cfg;
        // One update carries all four credentials, so each of them passes through sealing on its
        // way to the file.
        cfg.update(Json{
            {"jwt", secrets[0]}, {"refresh_token", secrets[1]}, {"api_key", secrets[2]}, {"agent_token", secrets[3]}});
    }
    std::string text = slurp(home.data_dir() / "config.json");
    for (const auto& s : secrets)
        EXPECT_EQ(text.find(s), std::string::npos) << s;
    {
        // Nothing is shared with the first object except the folder, so the plain values can only
        // come from opening the sealed ones with the stored key.
        Config cfg;
        EXPECT_EQ(cfg.get_string("jwt"), secrets[0]);
        EXPECT_EQ(cfg.get_string("agent_token"), secrets[3]);
    }

    // Both files must be readable and writable by their owner alone: the key opens the
    // credentials, so a wider mode on it would undo the sealing.
    struct stat st {};
    ASSERT_EQ(::stat((home.data_dir() / ".nbl_key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    ASSERT_EQ(::stat((home.data_dir() / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // A credential typed into the file by hand is read as written and sealed by the next change of any key.
    Json file = Json::parse(text);
    file["api_key"] = "hand-written-plain-key";
    write_text(home.data_dir() / "config.json", file.dump(2));
    Config cfg;
    EXPECT_EQ(cfg.get_string("api_key"), "hand-written-plain-key");
    EXPECT_EQ(cfg.get_string("jwt"), secrets[0]);
    // The changed key is not the credential itself. That the plain text is gone afterwards shows
    // that a save seals every credential it writes, not just the changed one.
    cfg.set("autostart", true);
    EXPECT_EQ(slurp(home.data_dir() / "config.json").find("hand-written-plain-key"), std::string::npos);
    Config reread;
    EXPECT_EQ(reread.get_string("api_key"), "hand-written-plain-key");
}

TEST(Config, SealedValueWithoutItsKeyCountsAsSignedOut) {
    nimbrel::testing::TempHome home;
    {
        Config cfg;
        cfg.set("jwt", "token-that-will-be-lost");
    }
    // The sealed text stays in config.json, but a key made anew cannot open it. The result must be
    // an empty value, not the sealed text handed out as if it were a token.
    fs::remove(home.data_dir() / ".nbl_key");
    Config cfg;
    EXPECT_EQ(cfg.get_string("jwt"), "");
}

// The key file turned into something unreadable stands for a protection that fails (on Windows the user's data
// protection can fail the same way): no save may cost the credentials the file holds.
TEST(Config, CredentialThatCannotBeSealedNeverCostsTheStoredOne) {
    nimbrel::testing::TempHome home;
    const fs::path key = home.data_dir() / ".nbl_key";
    {
        Config cfg;
        cfg.update(Json{{"jwt", "jwt-kept-across-failures"}, {"agent_token", "agent-token-kept"}});
    }
    // Taken while the key still works, as the reference for the sealed texts that later saves must
    // leave alone.
    const Json good = Json::parse(slurp(home.data_dir() / "config.json"));
    fs::rename(key, home.root() / "key-aside");
    // A folder at the key's path can be neither read as a key nor replaced by writing a new one,
    // so both opening and sealing fail.
    fs::create_directories(key);
    {
        Config cfg;
        EXPECT_EQ(cfg.get_string("jwt"), "") << "an unopenable credential reads as signed out";
        // An unrelated change keeps the sealed values as they are on disk.
        EXPECT_TRUE(cfg.set("theme", "Светлая"));
        Json file = Json::parse(slurp(home.data_dir() / "config.json"));
        // The sealed texts themselves are compared. Writing the empty value that memory shows for
        // jwt would sign the user out for good, even once the key is back.
        EXPECT_EQ(file["jwt"], good["jwt"]);
        EXPECT_EQ(file["agent_token"], good["agent_token"]);
        EXPECT_EQ(file["theme"], "Светлая");

        // A new credential that cannot be sealed fails the save and leaves the file as it was.
        EXPECT_FALSE(cfg.set("api_key", "api-key-never-in-clear"));
        EXPECT_FALSE(cfg.saved());
        const std::string text = slurp(home.data_dir() / "config.json");
        EXPECT_EQ(text.find("api-key-never-in-clear"), std::string::npos);
        // The whole file is compared, so the refused save changed no other key either.
        EXPECT_EQ(Json::parse(text), file);
    }
    // The folder has to go first, since a file cannot be renamed over it. The original key then
    // opens the untouched sealed texts again.
    fs::remove(key);
    fs::rename(home.root() / "key-aside", key);
    Config cfg;
    EXPECT_EQ(cfg.get_string("jwt"), "jwt-kept-across-failures");
    EXPECT_EQ(cfg.get_string("agent_token"), "agent-token-kept");
    EXPECT_EQ(cfg.get_string("theme"), "Светлая");

    // Signing out does reach the file: a cleared credential is not kept from before.
    EXPECT_TRUE(cfg.update(Json{{"jwt", ""}, {"agent_token", ""}}));
    Config after;
    EXPECT_EQ(after.get_string("jwt"), "");
    EXPECT_EQ(after.get_string("agent_token"), "");
}

TEST(Config, KilledDuringSavesNeverLeavesABrokenFile) {
    nimbrel::testing::TempHome home;
    { Config seed; }
    // A fixed seed gives the same sequence of delays in every run; where a kill lands within a
    // save still varies with scheduling.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int kills = 0;
    // Ends after 300 kills or at the deadline, so a slow machine finishes early; the check after
    // the loop still demands at least 100.
    for (; kills < 300 && std::chrono::steady_clock::now() < deadline; ++kills) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The pipe's write end becomes the child's standard output, and the original descriptors
        // are closed so that no spare copy survives the exec. _exit is reached only if the exec
        // fails, and it leaves without running the test program's own exit handlers in the child.
        if (pid == 0) {
            ::dup2(ready[1], STDOUT_FILENO);
            ::close(ready[0]);
            ::close(ready[1]);
            ::execl(NBL_CONFIG_SAVER_PATH, NBL_CONFIG_SAVER_PATH, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        // The parent has closed its write end, so if the child dies before reporting, the read
        // returns 0 and the assertion fails instead of blocking for ever.
        char byte = 0;
        // The saver reports its first completed save, so the kill lands among saves, not during start-up.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        // Waiting reaps the child and makes sure it is gone before the file is read, so no save
        // can still be under way.
        int status = 0;
        ::waitpid(pid, &status, 0);
        // With exceptions off, cut or empty text comes back as a discarded value, and the failure
        // can then name the round.
        Json parsed = Json::parse(slurp(home.data_dir() / "config.json"), nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << "after kill " << kills;
        ASSERT_TRUE(parsed.is_object());
        ASSERT_NE(parsed["dismissed_update"], "");  // the child's saves reached the file
    }
    EXPECT_GE(kills, 100);
    Config cfg;  // a stale temporary file beside it does not disturb the start
    EXPECT_FALSE(cfg.get_string("device_id").empty());
}

TEST(Files, ResourcePathSearchesBesideAndAboveTheProgram) {
    nimbrel::testing::TempHome home;
    fs::path prog = home.root() / "app" / "bin";
    fs::create_directories(prog);
    // Nothing exists yet, so the answer is the path beside the program, a definite place even for
    // a missing file.
    EXPECT_EQ(nimbrel::core::resource_path_from(prog, "icon.ico"), prog / "icon.ico");
    write_text(home.root() / "app" / "assets" / "icon.ico", "x");
    EXPECT_EQ(nimbrel::core::resource_path_from(prog, "icon.ico"), home.root() / "app" / "assets" / "icon.ico");
    write_text(prog / "icon.ico", "x");
    // Both files exist now, and the one beside the program wins over the assets folder above it.
    EXPECT_EQ(nimbrel::core::resource_path_from(prog, "icon.ico"), prog / "icon.ico");
}
