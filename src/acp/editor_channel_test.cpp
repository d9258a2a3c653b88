#include "acp/editor_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/task.h"

namespace zorvi::acp {
namespace {

using Json = nlohmann::json;

// The channel over two pipes: the test writes the editor's input and reads what zorvi wrote.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    editor_in_ = in[1];
    channel_in_ = in[0];
    editor_out_ = out[0];
    channel_out_ = out[1];
  }
  void TearDown() override {
    for (int fd : {editor_in_, channel_in_, editor_out_, channel_out_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void write_raw(std::string_view bytes) {
    ASSERT_EQ(::write(editor_in_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void end_input() {
    ::close(editor_in_);
    editor_in_ = -1;
  }
  // Everything written once the channel is gone.
  std::string output_after(std::optional<EditorChannel::Opened> opened) {
    opened.reset();
    ::close(channel_out_);
    channel_out_ = -1;
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(editor_out_, chunk, sizeof chunk)) > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

  int editor_in_ = -1, channel_in_ = -1, editor_out_ = -1, channel_out_ = -1;
};

TEST_F(ChannelTest, LinesEndAtLineFeedsWithOneCarriageReturnDroppedAndTheLastLineNeedsNone) {
  std::optional<EditorChannel::Opened> opened =
      EditorChannel::open(channel_in_, channel_out_, ChannelLimits{.max_line = 64});
  write_raw("{\"method\":\"a\",\"id\":1}\r\n{\"method\":\"b\",\"params\":[1]}\n");
  write_raw(std::string(100, ' ') + "\n");  // over the limit: a parse error, then go on
  write_raw("{\"method\":\"c\",\"id\":\"x\"}");
  end_input();
  auto& incoming = opened->incoming;
  auto a = incoming.recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->method, "a");
  EXPECT_EQ(a->id, RequestId{"1"});
  EXPECT_TRUE(a->params.is_null());
  auto b = incoming.recv();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, std::nullopt);
  EXPECT_EQ(b->params, Json::parse("[1]"));
  auto c = incoming.recv();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, RequestId{"\"x\""});
  EXPECT_FALSE(incoming.recv());  // the input ended
  EXPECT_EQ(
      output_after(std::move(opened)),
      "{\"error\":{\"code\":-32700,\"message\":\"parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}"
      "\n");
}

TEST_F(ChannelTest, AnswersCarryTheRequestsIdExactlyAsItWasWritten) {
  struct Case {
    std::string written;  // the id in the request
    std::string echoed;   // the id in the answer
  };
  const std::vector<Case> cases = {
      {"18446744073709551616", "18446744073709551616"},
      {"-18446744073709551617", "-18446744073709551617"},
      {"1e2", "1e2"},
      {"-0", "-0"},
      {"-0.0", "-0.0"},
      {"1.50", "1.50"},
      {"7", "7"},
      {" 12 ", "12"},
      {"true", "true"},
      {"null", "null"},
      {R"("a\u0062c")", R"("a\u0062c")"},
      {R"("\/\"\\ \t\u00e9 é")", R"("\/\"\\ \t\u00e9 é")"},
      {R"("\\")", R"("\\")"},
      {R"("ends \\" )", R"("ends \\")"},
      {R"({"k":18446744073709551616})", R"({"k":18446744073709551616})"},
      {"[1e2,-0]", "[1e2,-0]"},
      {"[1, {\"b\": 2}]", R"([1,{"b":2}])"},
      // White space between tokens goes; inside strings it stays.
      {"{ \"a b\" :\t[ 1.0 ,\r\"c\\\" d\" ] , \"e\":{ } }", R"({"a b":[1.0,"c\" d"],"e":{}})"},
      // Keys in the order written, a repeated one kept.
      {R"({"z":1,"a":2,"z":3})", R"({"z":1,"a":2,"z":3})"},
      {"[[[[]]],{}]", "[[[[]]],{}]"},
  };
  std::optional<EditorChannel::Opened> opened = EditorChannel::open(channel_in_, channel_out_);
  std::string expected;
  for (const Case& c : cases) {
    write_raw(R"({"method":"m","id":)" + c.written + "}\n");
    expected += R"({"id":)" + c.echoed + R"(,"jsonrpc":"2.0","result":{}})" + std::string("\n");
  }
  // A repeated key counts with its last value.
  write_raw(std::string(R"({"id":1,"method":"m","id":2E+0})") + "\n");
  expected +=
      std::string(R"({"error":{"code":-32601,"message":"no"},"id":2E+0,"jsonrpc":"2.0"})") + "\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto message = opened->incoming.recv();
    ASSERT_TRUE(message && message->id);
    opened->channel.respond(*message->id, Json::object());
  }
  auto last = opened->incoming.recv();
  ASSERT_TRUE(last && last->id);
  opened->channel.respond_error(*last->id, -32601, "no");
  end_input();
  EXPECT_EQ(output_after(std::move(opened)), expected);
}

TEST_F(ChannelTest, RequestsGetTheirAnswersAndNoneIsMadeUpOnceTheInputEnds) {
  std::optional<EditorChannel::Opened> opened = EditorChannel::open(channel_in_, channel_out_);
  const EditorChannel& channel = opened->channel;
  std::optional<Json> first;
  std::thread asker([&] { first = channel.request("ask", Json{{"n", 1}}); });
  // The answer names the id of the request zorvi wrote.
  const auto written_line = [&] {
    std::string written;
    char ch;
    while (::read(editor_out_, &ch, 1) == 1 && ch != '\n') written.push_back(ch);
    return written;
  };
  EXPECT_EQ(written_line(), R"({"id":"zorvi-1","jsonrpc":"2.0","method":"ask","params":{"n":1}})");
  write_raw(R"({"id":"zorvi-9","result":"stray"})"
            "\n");
  write_raw(R"({"jsonrpc":"2.0","id":"zorvi-1","result":{"ok":true}})"
            "\n");
  asker.join();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["result"], Json::parse(R"({"ok":true})"));

  // Once the input has ended no answer can come and none is made up: a request waiting then, and
  // one made afterwards (which is not sent), wait until their task is stopped.
  enum class Outcome { Waiting, Returned, Stopped };
  const auto ask = [&](std::atomic<Outcome>& outcome) {
    return base::Task("asker", [&channel, &outcome] {
      try {
        (void)channel.request("ask", nullptr);
        outcome = Outcome::Returned;
      } catch (const base::Cancelled&) {
        outcome = Outcome::Stopped;
        throw;
      }
    });
  };
  std::atomic<Outcome> waiting{Outcome::Waiting};
  base::Task before = ask(waiting);
  EXPECT_EQ(written_line(), R"({"id":"zorvi-2","jsonrpc":"2.0","method":"ask","params":null})");
  end_input();
  EXPECT_FALSE(opened->incoming.recv());  // the reader has ended
  std::atomic<Outcome> late{Outcome::Waiting};
  base::Task after = ask(late);
  for (base::Task* task : {&before, &after}) {
    task->request_stop();
    task->join();
  }
  EXPECT_EQ(waiting, Outcome::Stopped);
  EXPECT_EQ(late, Outcome::Stopped);
  EXPECT_EQ(output_after(std::move(opened)), "");
}

}  // namespace
}  // namespace zorvi::acp
