/*
 * Tests LineReader on input written to a pipe, the single compact line that line_frame writes, and
 * how MessageWriter fails after being closed and on a pipe with no reader.
 */
#include "rpc/line_framing.hpp"

#include <csignal>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rpc/writer.hpp"

namespace dorv::rpc {
namespace {

// The lines a reader gives for `input` arriving on a pipe.
std::vector<std::string> lines_of(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The input is written from a separate thread, so an input larger than the pipe's buffer cannot
  // block while nothing reads. Closing the write end is what gives the reader its end of input.
  std::thread feeder([&] {
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  while (auto line = reader.next_line()) {
    lines.push_back(*line);
  }
  // Once the input has ended, next_line keeps giving none.
  EXPECT_EQ(reader.next_line(), std::nullopt);
  feeder.join();
  ::close(fds[0]);
  return lines;
}

TEST(LineReader, SplitsAtLineFeeds) {
  using Lines = std::vector<std::string>;
  const std::pair<std::string, Lines> cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"\n\r\n", {"", ""}},
      {"a\nlast", {"a", "last"}},
      {"a\nlast\r", {"a", "last\r"}},
      {"a\n\r", {"a"}},
      {"a\rb\n", {"a\rb"}},
      {std::string(100000, 'x') + "\ny", {std::string(100000, 'x'), "y"}},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input.substr(0, 20));
    EXPECT_EQ(lines_of(input), want);
  }
}

TEST(LineFrame, OneCompactLine) {
  OrderedJson message = OrderedJson::object();
  message["text"] = "two\nlines";
  EXPECT_EQ(line_frame(message), "{\"text\":\"two\\nlines\"}\n");
}

TEST(MessageWriter, WritesWholeMessagesUntilClosed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  MessageWriter writer(fds[1]);
  EXPECT_TRUE(writer.write("one\n"));
  writer.close();
  // After close, the write fails and nothing more reaches the pipe; the read below sees only the
  // first message.
  EXPECT_EQ(writer.write("two\n"), std::unexpected(std::string("the output is closed")));
  ::close(fds[1]);
  char buffer[16];
  const ssize_t count = ::read(fds[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(count)), "one\n");
  ::close(fds[0]);
}

TEST(MessageWriter, AClosedPipeIsTheSystemsError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  MessageWriter writer(fds[1]);
  // The program ignores SIGPIPE; so does this test while it writes.
  auto* previous = std::signal(SIGPIPE, SIG_IGN);
  // The error carries the system's message and its errno number.
  EXPECT_EQ(writer.write("x\n"), std::unexpected(std::string("Broken pipe (os error 32)")));
  std::signal(SIGPIPE, previous);
  ::close(fds[1]);
}

} // namespace
} // namespace dorv::rpc
