// The runtime loader's outcomes, each in a process of its own: the load
// happens once per process.

#include "NdiTestSupport.h"

#include <qn/scanout/NdiRuntime.h>

#include "qn/test/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qn::scanout::test {
namespace {

namespace fs = std::filesystem;

// A folder holding one library under the runtime's file name.
struct RuntimeFolder {
    qn::test::TempFolder folder{"qn-ndi-runtime"};
    explicit RuntimeFolder(const fs::path& library) {
        fs::create_symlink(library, folder.path() / kNdiRuntimeFile);
    }
    std::string path() const { return folder.path().string(); }
};

fs::path broken(const std::string& kind) { return fs::path(QN_NDI_BROKEN_DIR) / ("libqn-ndi-" + kind + ".so"); }
fs::path good() { return fs::path(QN_NDI_TEST_RUNTIME_DIR) / kNdiRuntimeFile; }

const std::string kNotFound = "NDI runtime not found. Install it from ";

struct LoaderCase {
    const char* name;
    const char* library; // in the variable's folder: "good", a broken kind, or none
    bool goodOnSearchPath;
    bool available;
    std::string error; // "{dir}" stands for the variable's folder
};

TEST(NdiLoader, OutcomesOfEachCandidate) {
    const LoaderCase cases[] = {
        {"missing", nullptr, false, false, kNotFound + kNdiDownloadAddress},
        {"no export", "noexport", false, false, "NDI runtime at {dir}/libndi.so.6 is too old (NDI 6 required)"},
        {"load gives null", "loadnull", false, false, "NDI runtime failed to initialize (unsupported CPU?)"},
        {"initialize false", "initfalse", false, false, "NDI runtime failed to initialize (unsupported CPU?)"},
        {"no receiving functions", "norecv", false, false,
         "NDI runtime at {dir}/libndi.so.6 is too old (NDI 6 required)"},
        {"old in folder, good on the search path", "noexport", true, true, ""},
        {"good in folder", "good", false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<RuntimeFolder> folder;
        std::map<std::string, std::optional<std::string>> env{{"NDI_RUNTIME_DIR_V6", std::nullopt},
                                                              {"LD_LIBRARY_PATH", std::nullopt}};
        if (c.library) {
            folder.emplace(std::string(c.library) == "good" ? good() : broken(c.library));
            env["NDI_RUNTIME_DIR_V6"] = folder->path();
        }
        if (c.goodOnSearchPath) env["LD_LIBRARY_PATH"] = QN_NDI_TEST_RUNTIME_DIR;
        const auto result = runProgram({QN_NDI_LOAD_CHECK}, env);
        ASSERT_EQ(result.exitCode, 0) << result.out; // a broken library aborts when it is used
        const auto json = lastJsonLine(result.out);
        std::string expected = c.error;
        if (const auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, folder->path());
        EXPECT_EQ(json.getBool("available", !c.available), c.available);
        EXPECT_EQ(json.getString("error", "?"), expected);
        EXPECT_TRUE(json.getBool("sameErrorAgain", false));
        EXPECT_EQ(json.getString("version", "?").empty(), !c.available);
    }
}

TEST(NdiLoader, TooLongVariableIsIgnored) {
    const std::string longDir = "/" + std::string(4095, 'x');
    const auto result = runProgram({QN_NDI_LOAD_CHECK},
                                   {{"NDI_RUNTIME_DIR_V6", longDir}, {"LD_LIBRARY_PATH", QN_NDI_TEST_RUNTIME_DIR}});
    const auto json = lastJsonLine(result.out);
    // Found through the search path all the same, and not as the long folder's.
    EXPECT_TRUE(json.getBool("available", false)) << result.out;
}

TEST(NdiLoader, ManyThreadsLoadOnce) {
    const auto result = runProgram({QN_NDI_LOAD_CHECK, "--threads=16"},
                                   {{"NDI_RUNTIME_DIR_V6", std::string(QN_NDI_TEST_RUNTIME_DIR)}});
    const auto json = lastJsonLine(result.out);
    EXPECT_TRUE(json.getBool("available", false)) << result.out;
    EXPECT_EQ(json.getInt("loads", 0), 1);
}

TEST(NdiLoader, OutputWithoutRuntimeKeepsItsErrorAfterStop) {
    const auto result = runProgram({QN_NDI_LOAD_CHECK, "--output"},
                                   {{"NDI_RUNTIME_DIR_V6", std::nullopt}, {"LD_LIBRARY_PATH", std::nullopt}});
    const auto json = lastJsonLine(result.out);
    EXPECT_FALSE(json.getBool("started", true)) << result.out;
    EXPECT_EQ(json.getString("startState", ""), "error");
    EXPECT_EQ(json.getString("startMessage", "").rfind(kNotFound, 0), 0u);
    EXPECT_EQ(json.getString("stopState", ""), "error");
    EXPECT_EQ(json.getString("stopMessage", ""), json.getString("startMessage", "?"));
}

} // namespace
} // namespace qn::scanout::test
