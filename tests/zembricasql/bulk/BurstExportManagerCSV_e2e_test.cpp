// Bulk export to CSV files end to end: requests with the bulk-export and write-CSV escapes run
// against the test gateway's bulk-export scripts, and the files they leave are read back.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zembricasql/bulk/burst_export_fixture.h"

namespace zembrica {
namespace {

using namespace zembrica::testing;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The lines of numbered rows first to last, as the writer formats them.
std::string numberedLines(int first, int last) {
    std::string out;
    for (int id = first; id <= last; ++id) out += fmt::format("{},n{}\n", id, id);
    return out;
}

class BurstExportCSVEndToEnd : public BurstExportEndToEnd {
protected:
    void SetUp() override {
        BurstExportEndToEnd::SetUp();
        // A dot in a directory name must not move the statement number into the directory.
        dir = fs::temp_directory_path() / fmt::format("zb-burstexport-{}-{}", ::getpid(), ++s_count) / "v1.2";
        fs::create_directories(dir);
    }
    void TearDown() override {
        BurstExportEndToEnd::TearDown();
        fs::remove_all(dir.parent_path());
    }

    std::string request(const std::string& path, const std::string& select = kSelect,
                        const std::string& escape = "require") const {
        return fmt::format("{{fn zembrica_write_csv({})}}{{fn zembrica_{}_burstexport}}{}", path, escape, select);
    }

    // Runs the request and returns its activity count; the error in err.
    uint64_t run(const std::string& text, Error& err) {
        Result<std::unique_ptr<sqldriver::QueryRows>> rows = conn->QueryContext(Context::background(), text);
        if (!rows.ok()) {
            err = rows.error();
            return 0;
        }
        EXPECT_FALSE(rows.value()->Next()) << "an export to files hands no rows to the caller";
        auto* z = dynamic_cast<ZembricaRows*>(rows.value()->driverRows());
        const uint64_t count = z != nullptr ? z->ActivityCount() : 0;
        err = rows.value()->Close();
        return count;
    }

    static inline int s_count = 0;
    fs::path dir;
};

TEST_F(BurstExportCSVEndToEnd, EveryStatementGetsItsOwnCompleteFile) {
    BurstExportScript script;
    script.selectText = "select id, name from t; select k from u";
    script.reverseReplies = true;
    script.statements.push_back({twoColumns(), numberedBlocks(5, 2)});
    script.statements.push_back({{{496, true, 4, 0, 0, "k"}}, {}});
    start(script, 3);

    Error err;
    // Fake result sets are asked for too: files hold rows only.
    const uint64_t written =
        run("{fn zembrica_fake_result_sets}" + request((dir / "out").string(), script.selectText), err);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"out", "out_1"}));
    EXPECT_EQ(readFile(dir / "out"), "id,name\n" + numberedLines(1, 10));
    // A statement of no blocks: the header record alone.
    EXPECT_EQ(readFile(dir / "out_1"), "k\n");
    EXPECT_EQ(written, 10u);
    // Each pass of requests is received before the next is asked for: 3 blocks, then 2.
    const auto requests = exporter->blockRequests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_TRUE(session().m_mapRequestToManager.empty());
}

TEST_F(BurstExportCSVEndToEnd, NoSpoolStatementsEachStartWithEverySession) {
    BurstExportScript script;
    script.selectText = "select id, name from t; select id, name from u";
    script.noSpool = true;
    script.statements.push_back({twoColumns(), numberedBlocks(3, 1)});
    script.statements.push_back({twoColumns(), numberedBlocks(2, 1, 4)});
    start(script, 2);

    Error err;
    const uint64_t written = run(request((dir / "out.csv").string(), script.selectText), err);
    ASSERT_FALSE(err) << err.text();
    auto sortedLines = [](const std::string& text) {
        std::vector<std::string> lines;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin() + 1, lines.end());
        return lines;
    };
    EXPECT_EQ(sortedLines(readFile(dir / "out.csv")), (std::vector<std::string>{"id,name", "1,n1", "2,n2", "3,n3"}));
    // The second statement's file holds its rows, not only the header record.
    EXPECT_EQ(sortedLines(readFile(dir / "out_1.csv")), (std::vector<std::string>{"id,name", "4,n4", "5,n5"}));
    EXPECT_EQ(written, 5u);
}

TEST_F(BurstExportCSVEndToEnd, RefusalsComeBeforeAnySessionOrFile) {
    struct Case {
        const char* name;
        std::string prefix;
        const char* escape;
        uint16_t columnType;
        const char* expected;
    };
    const Case cases[] = {
        {"BYTE column under the try escape", "", "try", 692,
         "[Error 533] Cannot BurstExport because a data type of BYTE (692) in column 2 of the selected table db.tab is "
         "not supported when exporting to a csv file"},
        {"VARBYTE column under the require escape", "", "require", 688,
         "[Error 533] Cannot BurstExport because a data type of VARBYTE (688) in column 2"},
        {"quote equal to separator", "{fn zembrica_field_sep(';')}{fn zembrica_field_quote(';')}", "require", 448,
         "[Error 550] Different values must be specified for the field quote and field separator characters, but the "
         "same value ; was used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BurstExportEndToEnd::TearDown();
        BurstExportScript script;
        script.selectText = kSelect;
        script.statements.push_back(
            {{{496, true, 4, 0, 0, "id"}, {c.columnType, true, 8, 0, 0, "b"}}, numberedBlocks(1, 1)});
        start(script, 2);
        Error err;
        run(c.prefix + request((dir / "out.csv").string(), kSelect, c.escape), err);
        EXPECT_NE(err.text().find(c.expected), std::string::npos) << err.text();
        EXPECT_EQ(exporter->exportLogons(), 0);
        EXPECT_TRUE(filesIn(dir).empty());
    }
}

TEST_F(BurstExportCSVEndToEnd, AStatementBeyondThePreparedOnesIsAProtocolError) {
    BurstExportScript script;
    script.selectText = kSelect;
    script.statements.push_back({twoColumns(), numberedBlocks(2, 1)});
    ExportStatement extra{twoColumns(), numberedBlocks(1, 1, 50)};
    extra.prepared = false;
    script.statements.push_back(extra);
    start(script, 2);

    Error err;
    run(request((dir / "out.csv").string()), err);
    EXPECT_NE(err.text().find("replied with statement 2 of a request that has 1 statements"), std::string::npos)
        << err.text();
    EXPECT_NE(err.text().find("Export files completed before the failure: " + (dir / "out.csv").string()),
              std::string::npos)
        << err.text();
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"out.csv"}));
    EXPECT_EQ(readFile(dir / "out.csv"), "id,name\n" + numberedLines(1, 2));
    // The failed export closed its sessions; the manager waits, not connected, for a new run.
    EXPECT_EQ(messagesOfKind(zbpeer::kLogoff), 3);
    ASSERT_EQ(session().m_mapRequestToManager.size(), 1u);
    EXPECT_FALSE(session().m_mapRequestToManager.begin()->second->isConnected());
}

TEST_F(BurstExportCSVEndToEnd, ARunAfterAFailedOneWritesTheFilesAnew) {
    BurstExportScript script;
    script.selectText = kSelect;
    script.statements.push_back({twoColumns(), numberedBlocks(3, 2)});
    start(script, 2);
    const fs::path out = dir / "out.csv";
    // The first run cannot create its file (no such directory); the second names another file
    // for the same SELECT, so it uses the same manager.
    Error err;
    run(request((dir / "missing" / "out.csv").string()), err);
    EXPECT_NE(err.text().find("[Error 548]"), std::string::npos) << err.text();

    err = Error();
    const uint64_t written = run(request(out.string()), err);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(readFile(out), "id,name\n" + numberedLines(1, 6));
    EXPECT_EQ(written, 6u);
}

// A file-size limit makes the writes fail as a full disk would. The export runs in a child
// process, which alone gets the limit, and reports through its exit code.
TEST_F(BurstExportCSVEndToEnd, AWriteFailureIsReportedAndLeavesNoPartialFile) {
    BurstExportScript script;
    script.selectText = kSelect;
    script.statements.push_back({twoColumns(), numberedBlocks(40, 2000)});
    start(script, 2);
    const fs::path out = dir / "out.csv";

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Error err;
        run(request(out.string()), err);
        const bool named = err.text().find("Cannot write the export file " + out.string()) != std::string::npos;
        const bool listed = err.text().find("Export files completed before the failure: none") != std::string::npos;
        ::_exit(named && listed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(filesIn(dir).empty());
}

}  // namespace
}  // namespace zembrica
