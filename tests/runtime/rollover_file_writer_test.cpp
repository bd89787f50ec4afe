/*
 * Checks a log file writer that appends blocks to login.log and, when a block would push the file
 * past its size limit, first renames the file to login.log.0 and shifts the older copies up. Tests
 * lay out a starting folder with put, send blocks through write, and compare the whole folder with
 * files(), so a stray or lost file fails a test as surely as wrong content. The simulated machine
 * is reset around each test, which keeps an injected failure from reaching the next one. The last
 * test goes through the logging functions instead of using the writer directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/sim/machine.h"
#include "runtime/log.h"
#include "runtime/rollover_file_writer.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class RolloverFileWriterTest : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override { qvsim::reset(); }

    void put(const std::string& name, const std::string& content) const
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the writer finds the complete file. Opening it this way also truncates, which lets a
        // test replace the content of an existing file.
        std::ofstream(dir_.file(name), std::ios::binary) << content;
    }
    // Every file of the folder with its content.
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            std::ifstream in(entry.path(), std::ios::binary);
            out[entry.path().filename().string()] =
                std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    }
    // Builds a new writer for each block, so nothing carries over in memory: the size that decides
    // about a rollover has to come from the file on disk. The default limit of 10 bytes makes
    // short texts enough to trigger one, and 5 is the number of old copies kept.
    std::int32_t write(const std::string& block, std::uint64_t maxSize = 10) const
    {
        nc::RolloverFileWriter writer(dir_.file("login.log"), maxSize, 5);
        return writer.write(block.data(), block.size());
    }

    qvtest::TempDir dir_;
};

TEST_F(RolloverFileWriterTest, FirstBlockCreatesTheFile)
{
    EXPECT_EQ(write("abc"), 0);
    // 3 + 3 = 6 bytes stay under the limit of 10, so the second block is appended and no copy
    // appears.
    EXPECT_EQ(write("def"), 0);
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"login.log", "abcdef"}}));
}

TEST_F(RolloverFileWriterTest, BlockThatReachesTheLimitExactlyStaysThenTheNextRollsOver)
{
    constexpr std::uint64_t kLimit = 10485760;
    // One byte short of the limit, so that the next single byte fills the file exactly. Size plus
    // block equal to the limit still fits; the rollover needs a sum above it.
    const std::string first(kLimit - 1, 'a');
    EXPECT_EQ(write(first, kLimit), 0);
    EXPECT_EQ(write("b", kLimit), 0);
    EXPECT_EQ(fs::file_size(dir_.file("login.log")), kLimit);
    EXPECT_EQ(write("c", kLimit), 0);
    EXPECT_EQ(fs::file_size(dir_.file("login.log.0")), kLimit);
    EXPECT_EQ(fs::file_size(dir_.file("login.log")), 1u);

    // A block of exactly the limit is accepted; one byte more is refused before anything opens.
    EXPECT_EQ(write(std::string(kLimit, 'd'), kLimit), 0);
    // The file held 1 byte before this block, so a size of exactly the limit shows that the
    // rollover came first and the block was not appended.
    EXPECT_EQ(fs::file_size(dir_.file("login.log")), kLimit);
    // Removed so that the check after the refused block can find the file only if that write
    // created it.
    fs::remove(dir_.file("login.log"));
    EXPECT_EQ(write(std::string(kLimit + 1, 'e'), kLimit), 1136);
    EXPECT_FALSE(fs::exists(dir_.file("login.log")));
}

TEST_F(RolloverFileWriterTest, ChainShiftsAndTheOldestIsDeleted)
{
    put("login.log", "current");
    // Fills the numbers 0 to 4. "current" and "new block" make 7 + 9 = 16 bytes, above 10, so the
    // chain moves up by one and copy4, which would need the number 5, is dropped.
    for (int i = 0; i < 5; ++i) put("login.log." + std::to_string(i), "copy" + std::to_string(i));
    EXPECT_EQ(write("new block"), 0);
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"login.log", "new block"},
                                                           {"login.log.0", "current"},
                                                           {"login.log.1", "copy0"},
                                                           {"login.log.2", "copy1"},
                                                           {"login.log.3", "copy2"},
                                                           {"login.log.4", "copy3"}}));
}

TEST_F(RolloverFileWriterTest, GapsInTheChainLoseNothing)
{
    put("login.log", "current");
    put("login.log.2", "copy2");
    put("login.log.3", "copy3");
    // Copies are renumbered by their place in the sorted set, not by adding one to their number: 2
    // and 3 are the first two copies found, so they become 1 and 2 behind the new 0.
    EXPECT_EQ(write("new block"), 0);
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"login.log", "new block"},
                                                           {"login.log.0", "current"},
                                                           {"login.log.1", "copy2"},
                                                           {"login.log.2", "copy3"}}));

    // These 11 bytes already exceed the limit before the block arrives. The copies now run from 0
    // to 2 without a gap, so each one moves up by exactly one.
    put("login.log", "full again!");
    put("login.log.0", "zero");
    EXPECT_EQ(write("x"), 0);
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"login.log", "x"},
                                                           {"login.log.0", "full again!"},
                                                           {"login.log.1", "zero"},
                                                           {"login.log.2", "copy2"},
                                                           {"login.log.3", "copy3"}}));
}

TEST_F(RolloverFileWriterTest, OtherNamesInTheSet)
{
    // A copy with letters sorts after the numbered ones and takes the number of its place;
    // a name that differs only in case is not part of the set.
    put("login.log", "current");
    put("login.log.0", "copy0");
    put("login.log.bak", "bak");
    // Needs a file system that tells the two spellings apart; otherwise this would overwrite
    // login.log.0.
    put("LOGIN.log.0", "other");
    EXPECT_EQ(write("new block"), 0);
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"LOGIN.log.0", "other"},
                                                           {"login.log", "new block"},
                                                           {"login.log.0", "current"},
                                                           {"login.log.1", "copy0"},
                                                           {"login.log.2", "bak"}}));
    // With a full chain the lettered copy is the first one deleted.
    put("login.log", "current");
    put("login.log.3", "copy3");
    put("login.log.4", "copy4");
    put("login.log.zzz", "zzz");
    // Six copies exist at this point: 0 to 4 and zzz. Making room for the current file leaves
    // places for four of them, so zzz and copy4 go and copy3 moves from 3 to 4.
    EXPECT_EQ(write("again"), 0);
    const auto after = files();
    EXPECT_EQ(after.count("login.log.zzz"), 0u);
    EXPECT_EQ(after.at("login.log.4"), "copy3");
    EXPECT_EQ(after.at("login.log.0"), "current");
}

TEST_F(RolloverFileWriterTest, FailedRolloverStillWritesTheBlock)
{
    put("login.log", "0123456789");
    // The search for existing copies fails, so nothing is renamed. The block is still appended,
    // giving 10 + 4 = 14 bytes: going over the limit is preferred to losing log text.
    qvsim::injectFailure("FindFirstFileW", 5);
    EXPECT_EQ(write("more"), 0);
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"login.log", "0123456789more"}}));
    // The next block tries the rollover again.
    EXPECT_EQ(write("x"), 0);
    EXPECT_EQ(files().at("login.log.0"), "0123456789more");
}

TEST_F(RolloverFileWriterTest, Refusals)
{
    nc::RolloverFileWriter writer(dir_.file("login.log"), 10, 5);
    // A null block with a size and a real block with size zero get the same code, and neither
    // leaves an empty file behind.
    EXPECT_EQ(writer.write(nullptr, 3), 1046);
    EXPECT_EQ(writer.write("abc", 0), 1046);
    nc::RolloverFileWriter missingFolder(dir_.file("none/login.log"), 10, 5);
    // The writer reports the missing folder with a different code and does not create it.
    EXPECT_EQ(missingFolder.write("abc", 3), 1026);
    EXPECT_TRUE(files().empty());
}

TEST_F(RolloverFileWriterTest, LogLinesGoToTheFile)
{
    const std::string previousPath = nc::logging::setLogFilePath(dir_.file("login.log"));
    const int previousLevel = nc::logging::exchangeLevel(nc::logging::DEBUG);
    nc::logging::threadLogState().firstLine = false;
    qvtest::StderrCapture capture;
    nc::logging::info("to the file");
    // Path and level are restored before the checks, because at() below throws when the file is
    // missing and later tests would then inherit these settings.
    nc::logging::setLogFilePath(previousPath);
    nc::logging::exchangeLevel(previousLevel);

    EXPECT_EQ(capture.text(), "");
    const std::string log = files().at("login.log");
    // "to the file" has 11 characters and the line end 2, hence 13. Only the tail is compared
    // because other text may stand before the message.
    EXPECT_EQ(log.substr(log.size() - 13), "to the file\r\n");
}

}  // namespace
