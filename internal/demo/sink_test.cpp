/*
 * Drives a running sink over loopback sockets and checks its replies, the stored files and the
 * log. The fixture gives each test a new directory and a sink on a port chosen by the system.
 * Client writes raw SMTP text and reads one line per reply, which is enough because the sink
 * answers with single lines. The reply to a message is sent after store has returned, so once a
 * test has read it, the file and the log entry can be checked without waiting.
 */
#include "internal/demo/sink.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace demo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A blocking SMTP client: sends raw text and reads one reply line.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
      ssize_t n = ::write(fd_, s.data() + done, s.size() - done);
      // Gives up silently on an error; the test notices through the reply that does not come.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // One reply line without its CR LF; "" when the connection closed.
  std::string line() {
    std::string out;
    char c;
    // Reads byte by byte so that nothing after the LF is consumed and the next reply stays in the
    // socket.
    while (::read(fd_, &c, 1) == 1) {
      if (c == '\n') break;
      out += c;
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
  }
  // Reads one reply however many lines are sent, so the text must cause exactly one, or later
  // calls read replies that belong to earlier commands.
  std::string cmd(const std::string& s) {
    send(s);
    return line();
  }

 private:
  int fd_ = -1;
};

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID separates parallel test runs and the counter separates the tests within one.
    dir_ = fs::temp_directory_path() / fmt::format("sink-test-{}-{}", ::getpid(), counter++);
    fs::remove_all(dir_);
    // The parent directory was just removed, so StartSink has to create both levels.
    auto s = StartSink(ctx_, (dir_ / "demo-mails").string(), 0,
                       logging::Logger(log_, logging::Level::Info));
    ASSERT_TRUE(s.has_value()) << s.error().text();
    sink_ = std::move(*s);
  }
  void TearDown() override {
    // Stops the sink's thread before the directory it writes to is deleted.
    sink_.reset();
    fs::remove_all(dir_);
  }
  std::vector<fs::path> mails() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(sink_->Dir())) out.push_back(e.path());
    // A directory iterator promises no order, so the paths are sorted.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static inline int counter = 0;
  orm::Context ctx_ = orm::Context::Background();
  std::ostringstream log_;
  fs::path dir_;
  std::unique_ptr<Sink> sink_;
};

TEST_F(SinkTest, StoresAMessageWithLFLinesAndUnstuffedDots) {
  Client c(sink_->Port());
  EXPECT_EQ(c.line(), "220 demo-sink Vantrel Pelorin");
  EXPECT_EQ(c.cmd("EHLO client.example\r\n"), "250 demo-sink");
  EXPECT_EQ(c.cmd("MAIL FROM:<from@example.org>\r\n"), "250 ok");
  EXPECT_EQ(c.cmd("RCPT TO:<a@example.org>\r\n"), "250 ok");
  EXPECT_EQ(c.cmd("RCPT TO:<b@example.org>\r\n"), "250 ok");
  EXPECT_EQ(c.cmd("DATA\r\n"), "354 los");
  // Of the body lines, ".." is stored as ".", "..dots" as ".dots", and the single "." ends the
  // message, so the whole text yields one reply.
  EXPECT_EQ(c.cmd("Subject: hi\r\n\r\nline one\r\n..\r\n..dots\r\n.\r\n"), "250 angenommen");
  EXPECT_EQ(c.cmd("QUIT\r\n"), "221 tschüss");

  auto files = mails();
  ASSERT_EQ(files.size(), 1u);
  // A new sink's counter starts at 0 and is raised before use, hence 001.
  EXPECT_THAT(files[0].filename().string(), MatchesRegex("[0-9]{8}-[0-9]{6}-001\\.eml"));
  EXPECT_EQ(read(files[0]), "Subject: hi\n\nline one\n.\n.dots\n");
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_THAT(log_.str(), HasSubstr("an=\"a@example.org, b@example.org\""));
  EXPECT_THAT(log_.str(), HasSubstr("von=from@example.org"));
}

TEST_F(SinkTest, RepliesToEveryCommand) {
  // The cases share one connection and run in order, so quit has to be the last.
  struct Case {
    std::string send, reply;
  } cases[] = {
      {"ehlo x\r\n", "250 demo-sink"},
      {"helo x\r\n", "250 demo-sink"},
      {"STARTTLS\r\n", "250 ok"},
      {"AUTH PLAIN AGFAYg==\r\n", "250 ok"},
      {"VRFY a\r\n", "250 ok"},
      {"\r\n", "250 ok"},
      {"noop\r\n", "250 ok"},
      {"rset\r\n", "250 ok"},
      {"  mail from: <x@y>  \r\n", "250 ok"},
      {"quit\r\n", "221 tschüss"},
  };
  Client c(sink_->Port());
  c.line();
  for (const auto& tc : cases) EXPECT_EQ(c.cmd(tc.send), tc.reply) << tc.send;
  EXPECT_EQ(c.line(), "");  // closed after QUIT
}

TEST_F(SinkTest, AFailedWriteIsATemporaryFailure) {
  // With the directory gone, open fails with an error other than EEXIST, so store gives up at the
  // first attempt.
  fs::remove_all(sink_->Dir());
  Client c(sink_->Port());
  c.line();
  c.cmd("MAIL FROM:<a@b>\r\n");
  c.cmd("RCPT TO:<c@d>\r\n");
  c.cmd("DATA\r\n");
  EXPECT_THAT(c.cmd("body\r\n.\r\n"), ::testing::StartsWith("451 "));
  EXPECT_THAT(log_.str(), ::testing::AnyOf(HasSubstr("mail schreiben fehlgeschlagen"),
                                           HasSubstr("writing mail failed")));
}

TEST_F(SinkTest, NeverOverwritesAMailOfAnotherProcess) {
  // Another process's mails of this second and the next one, numbered as this sink would number
  // its first mail.
  std::vector<fs::path> theirs;
  std::time_t now = std::time(nullptr);
  // Two seconds are covered because the clock may move on before the sink picks its name; either
  // way 001 is taken and it has to go on to 002.
  for (std::time_t t : {now, now + 1}) {
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    theirs.push_back(fs::path(sink_->Dir()) / fmt::format("{}-001.eml", stamp));
    std::ofstream(theirs.back()) << "theirs\n";
  }
  Client c(sink_->Port());
  c.line();
  c.cmd("MAIL FROM:<a@b>\r\n");
  c.cmd("RCPT TO:<c@d>\r\n");
  c.cmd("DATA\r\n");
  EXPECT_EQ(c.cmd("ours\r\n.\r\n"), "250 angenommen");
  for (const auto& p : theirs) EXPECT_EQ(read(p), "theirs\n");
  auto files = mails();
  ASSERT_EQ(files.size(), 3u);
  int ours = 0;
  for (const auto& f : files) ours += read(f) == "ours\n";
  EXPECT_EQ(ours, 1);
}

TEST_F(SinkTest, RefusesInputBeyondItsBounds) {
  {
    Client c(sink_->Port());
    c.line();
    // The sink hangs up after this reply, so the next block needs a new client.
    EXPECT_THAT(c.cmd(std::string(kMaxLineBytes + 10, 'x') + "\r\n"),
                ::testing::StartsWith("500 "));
  }
  {
    Client c(sink_->Port());
    c.line();
    c.cmd("MAIL FROM:<a@b>\r\n");
    // All commands are sent before a reply is read. The 1000 replies of 8 bytes each are small
    // enough to wait in the socket buffers.
    for (std::size_t i = 0; i < kMaxRecipients; ++i) c.send("RCPT TO:<c@d>\r\n");
    for (std::size_t i = 0; i < kMaxRecipients; ++i) ASSERT_EQ(c.line(), "250 ok");
    EXPECT_THAT(c.cmd("RCPT TO:<e@f>\r\n"), ::testing::StartsWith("452 "));
    c.cmd("DATA\r\n");
    // A body line over the bound: the message is read to its end and refused, the connection
    // stays usable.
    EXPECT_THAT(c.cmd(std::string(kMaxLineBytes + 10, 'y') + "\r\nok\r\n.\r\n"),
                ::testing::StartsWith("552 "));
    EXPECT_EQ(c.cmd("NOOP\r\n"), "250 ok");
  }
  {
    // A message over the size bound in lines that are each short enough.
    Client c(sink_->Port());
    c.line();
    c.cmd("MAIL FROM:<a@b>\r\n");
    c.cmd("RCPT TO:<c@d>\r\n");
    c.cmd("DATA\r\n");
    const std::string line = std::string(998, 'z') + "\r\n";
    std::string chunk;
    for (int i = 0; i < 1024; ++i) chunk += line;
    // A chunk is 1024 lines of 1000 bytes, so 33 chunks are sent, 33,792,000 bytes in all. Stored
    // with bare LFs they would take 33,758,208 bytes, still above the bound of 33,554,432.
    for (std::size_t sent = 0; sent <= kMaxMessageBytes; sent += chunk.size()) c.send(chunk);
    EXPECT_THAT(c.cmd(".\r\n"), ::testing::StartsWith("552 "));
    EXPECT_EQ(c.cmd("NOOP\r\n"), "250 ok");
  }
  EXPECT_TRUE(mails().empty());
}

TEST_F(SinkTest, ABusyPortIsAnError) {
  // The fixture's sink still listens on this port, so the second start must fail although address
  // reuse is set.
  auto second = StartSink(ctx_, sink_->Dir(), sink_->Port(), logging::Logger());
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().text(), ::testing::StartsWith("demo-smtp-sink: "));
}

TEST_F(SinkTest, AnUnfinishedMessageIsNotStored) {
  {
    Client c(sink_->Port());
    c.line();
    c.cmd("MAIL FROM:<a@b>\r\n");
    c.cmd("DATA\r\n");
    // Leaving the block closes the socket before the final dot, so the sink's body loop ends
    // without a complete message.
    c.send("half a message\r\n");
  }
  // A later session on a fresh connection still works, and only its mail is stored.
  Client c(sink_->Port());
  c.line();
  // DATA works without a sender or recipients, as the sink does not ask for them first.
  c.cmd("DATA\r\n");
  EXPECT_EQ(c.cmd("whole\r\n.\r\n"), "250 angenommen");
  auto files = mails();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read(files[0]), "whole\n");
}

}  // namespace
}  // namespace demo
