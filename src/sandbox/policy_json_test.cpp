#include <gtest/gtest.h>

#include <string>

#include "sandbox/policy.h"

namespace zorvi::sandbox {
namespace {

constexpr std::string_view kWorkedExample =
    R"({"files":{"read":[],"write":["{workspace}"]},)"
    R"("network":{"direct":["10.0.0.5:22"],"http":[{"host":"10.0.0.9","port":8443,"methods":["GET","POST"],"path":"/api/"}]},)"
    R"("process":{"max_processes":64,"max_open_files":4096,"memory_bytes":1048576,"gpu":false}})";

Policy worked_example() {
  Policy p;
  p.network.direct = {*parse_socket_address("10.0.0.5:22")};
  HttpRule rule;
  rule.host = HostPattern::exact("10.0.0.9");
  rule.port = 8443;
  rule.methods = MethodSet{"GET", "POST"};
  rule.path = "/api/";
  p.network.http = {rule};
  p.process.max_processes = 64;
  p.process.memory_bytes = 1048576;
  return p;
}

TEST(PolicyToJson, WorkedExample) { EXPECT_EQ(worked_example().to_json(), kWorkedExample); }

TEST(PolicyToJson, DefaultsAreWrittenInFull) {
  Policy p;
  HttpRule rule;
  rule.host = HostPattern::exact("10.0.0.9");
  p.network.http = {rule};
  EXPECT_EQ(
      p.to_json(),
      R"({"files":{"read":[],"write":["{workspace}"]},"network":{"direct":[],"http":[{"host":"10.0.0.9","port":443,"path":"/"}]},"process":{"max_processes":1024,"max_open_files":4096,"gpu":false}})");
}

TEST(PolicyToJson, EscapesAndOptionalMembers) {
  Policy p;
  p.files.read = {Folder::at("/q\"b\\s\b\t\n\f\r\x1b\x7f/é"), Folder::at("/bad\xff")};
  p.files.write = {};
  HttpRule rule;
  rule.host = HostPattern::wildcard("example.com");
  rule.credential = "key";
  p.network.http = {rule};
  p.process.gpu = true;
  EXPECT_EQ(p.to_json(),
            "{\"files\":{\"read\":[\"/q\\\"b\\\\s\\b\\t\\n\\f\\r\\u001b\x7f/é\","
            "\"/bad\xEF\xBF\xBD\"],\"write\":[]},\"network\":{\"direct\":[],\"http\":["
            "{\"host\":\"*.example.com\",\"port\":443,\"path\":\"/\",\"credential\":\"key\"}]},"
            "\"process\":{\"max_processes\":1024,\"max_open_files\":4096,\"gpu\":true}}");
}

}  // namespace
}  // namespace zorvi::sandbox
