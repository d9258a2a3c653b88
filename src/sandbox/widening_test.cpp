/*
 * Checks which grants a wanted policy lacks, in two ways. Tables of small cases pin down the exact
 * texts and the rules of covering for folders, addresses, HTTP rules and limits. Random policies
 * are then diffed both by policy_missing_grants and by a plain reference that compares each wanted
 * entry with every granted one. The reference borrows its texts from policy_missing_grants, so it
 * checks coverage, order and repeats, while the wording rests on the tables.
 */
#include "sandbox/widening.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

namespace zorvi::sandbox {
namespace {

// The text must parse, as the result is dereferenced unchecked.
Folder folder(const char* text) { return *parse_folder(text); }

// By default the rule allows every method and uses no credential. The host must parse, while the
// path is stored as given.
HttpRule rule(const char* host, std::uint16_t port, const char* path,
              std::optional<MethodSet> methods = std::nullopt,
              std::optional<std::string> credential = std::nullopt) {
  HttpRule r;
  r.host = *parse_host_pattern(host);
  r.port = port;
  r.path = path;
  r.methods = std::move(methods);
  r.credential = std::move(credential);
  return r;
}

// All other fields keep their defaults, so two such policies can differ only in their HTTP rules.
Policy with_rules(std::vector<HttpRule> rules) {
  Policy p;
  p.network.http = std::move(rules);
  return p;
}

using Widenings = std::vector<Widening>;

TEST(PolicyMissingGrants, NothingBeyondGranted) {
  Policy wide;
  wide.files.read = {folder("/")};
  wide.files.write = {folder("{workspace}"), folder("/data")};
  wide.network.direct = {*parse_socket_address("10.0.0.5:22")};
  wide.network.http = {rule("*.example.com", 443, "/")};
  // Here nullopt means unlimited memory, which is why the 1000 bytes wanted below are no widening.
  wide.process = {4096, 8192, std::nullopt, true};

  // The write list is left at its default, so the write folders of wide must cover that default as
  // well.
  Policy narrow;
  narrow.files.read = {folder("/etc"), folder("/data/x")};
  narrow.network.direct = wide.network.direct;
  narrow.network.http = {rule("a.example.com", 443, "/api", MethodSet{"GET"}),
                         rule("*.b.example.com", 443, "/")};
  narrow.process = {1, 2, 1000, false};

  // A policy never lacks anything against itself, whether filled or default.
  EXPECT_EQ(policy_missing_grants(wide, wide), Widenings{});
  EXPECT_EQ(policy_missing_grants(Policy{}, Policy{}), Widenings{});
  EXPECT_EQ(policy_missing_grants(wide, narrow), Widenings{});
}

TEST(PolicyMissingGrants, Folders) {
  const struct {
    // The rows follow this order: granted read, granted write, wanted read, wanted write. Covering
    // goes by whole components: /proj covers /proj/src because a slash follows the five matching
    // bytes, but not /projects, where an 'e' follows. The root covers every path but not the
    // workspace token, and the token does not cover the root. A folder wanted twice is reported
    // twice.
    std::vector<Folder> granted_read, granted_write, wanted_read, wanted_write;
    Widenings expected;
  } cases[] = {
      // A folder granted only for reading is still a widening to write.
      {{folder("/data")},
       {},
       {},
       {folder("/data")},
       {{"change files in /data", "write /data/any-file"}}},
      // A write folder may also be read.
      {{}, {folder("/data")}, {folder("/data/sub")}, {}, {}},
      {{}, {folder("/proj")}, {}, {folder("/proj")}, {}},
      {{}, {folder("/proj")}, {}, {folder("/proj/src")}, {}},
      {{},
       {folder("/proj")},
       {},
       {folder("/projects")},
       {{"change files in /projects", "write /projects/any-file"}}},
      {{folder("/")},
       {},
       {folder("{workspace}")},
       {},
       {{"read files in {workspace}", "read {workspace}/any-file"}}},
      {{}, {folder("{workspace}")}, {}, {folder("/")}, {{"change files in /", "write /any-file"}}},
      {{},
       {},
       {folder("/x"), folder("/x")},
       {},
       {{"read files in /x", "read /x/any-file"}, {"read files in /x", "read /x/any-file"}}},
  };
  for (const auto& c : cases) {
    Policy granted;
    // Both lists are set, read first, so no default folder takes part in a case.
    granted.files = {c.granted_read, c.granted_write};
    Policy wanted;
    wanted.files = {c.wanted_read, c.wanted_write};
    // The first expected text names the failing row; rows that expect nothing have no element 0 to
    // print.
    EXPECT_EQ(policy_missing_grants(granted, wanted), c.expected)
        << (c.expected.empty() ? "" : c.expected[0].allows);
  }
}

TEST(ExampleFileIn, JoinsAName) {
  EXPECT_EQ(example_file_in(Folder::workspace()), "{workspace}/any-file");
  EXPECT_EQ(example_file_in(folder("/data")), "/data/any-file");
  // The root already ends in a slash, so none is added and the result is not "//any-file".
  EXPECT_EQ(example_file_in(folder("/")), "/any-file");
}

TEST(PolicyMissingGrants, DirectAddresses) {
  Policy granted;
  granted.network.direct = {*parse_socket_address("10.0.0.5:22")};
  Policy wanted;
  // The port is part of the address: the same IP on 22 is granted, on 23 it is not.
  wanted.network.direct = {*parse_socket_address("10.0.0.5:22"),
                           *parse_socket_address("10.0.0.5:23")};
  EXPECT_EQ(policy_missing_grants(granted, wanted),
            (Widenings{{"connect directly to 10.0.0.5:23", "a TCP connection to 10.0.0.5:23"}}));
}

TEST(PolicyMissingGrants, HttpRules) {
  const struct {
    // Paths are compared byte by byte, unlike folders, so /api covers /apiary as well as
    // /api/items. A wildcard covers hosts and narrower wildcards below its domain, but not the
    // domain itself. A list of methods, however long, does not cover a rule for every method. In
    // the texts such a rule reads "any" with POST as its example, and a wildcard host gets "any."
    // in front of its domain.
    std::vector<HttpRule> granted;
    HttpRule wanted;
    Widenings expected;
  } cases[] = {
      {{},
       rule("*.example.com", 443, "/data", MethodSet{"GET"}, "deploy-key"),
       {{"GET requests to *.example.com:443/data, with credential deploy-key",
         "GET any.example.com:443/data, with credential deploy-key"}}},
      {{},
       rule("*.example.com", 443, "/data"),
       {{"any requests to *.example.com:443/data", "POST any.example.com:443/data"}}},
      {{rule("h", 443, "/", MethodSet{"GET"})},
       rule("h", 443, "/", MethodSet{"GET", "POST"}),
       {{"POST requests to h:443/", "POST h:443/"}}},
      {{rule("h", 443, "/", MethodSet{"DELETE", "GET", "POST", "PUT"})},
       rule("h", 443, "/"),
       {{"any requests to h:443/", "POST h:443/"}}},
      {{rule("h", 443, "/")}, rule("h", 443, "/x", MethodSet{"PUT"}), {}},
      {{rule("h", 443, "/api")}, rule("h", 443, "/api/items"), {}},
      {{rule("h", 443, "/api")}, rule("h", 443, "/apiary"), {}},
      {{rule("h", 443, "/api/items")},
       rule("h", 443, "/api"),
       {{"any requests to h:443/api", "POST h:443/api"}}},
      {{rule("h", 443, "/")}, rule("h", 8443, "/"), {{"any requests to h:8443/", "POST h:8443/"}}},
      {{rule("example.com", 443, "/")},
       rule("*.example.com", 443, "/"),
       {{"any requests to *.example.com:443/", "POST any.example.com:443/"}}},
      {{rule("*.example.com", 443, "/")}, rule("a.example.com", 443, "/"), {}},
      {{rule("*.example.com", 443, "/")}, rule("*.b.example.com", 443, "/"), {}},
      {{rule("*.example.com", 443, "/")},
       rule("example.com", 443, "/"),
       {{"any requests to example.com:443/", "POST example.com:443/"}}},
      // A credential and no credential are different grants, both ways round.
      {{rule("h", 443, "/")},
       rule("h", 443, "/", std::nullopt, "k"),
       {{"any requests to h:443/, with credential k", "POST h:443/, with credential k"}}},
      {{rule("h", 443, "/", std::nullopt, "k")},
       rule("h", 443, "/"),
       {{"any requests to h:443/", "POST h:443/"}}},
      {{rule("h", 443, "/", std::nullopt, "k")},
       rule("h", 443, "/", std::nullopt, "j"),
       {{"any requests to h:443/, with credential j", "POST h:443/, with credential j"}}},
      // A method set that is empty asks for nothing.
      {{}, rule("h", 443, "/", MethodSet{}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy_missing_grants(with_rules(c.granted), with_rules({c.wanted})), c.expected)
        << host_pattern_to_string(c.wanted.host) << c.wanted.path;
  }
}

// PUT is given first but GET is reported first: the order is that of iterating the MethodSet, not
// that of the initializer.
TEST(PolicyMissingGrants, HttpMethodsComeInSetOrder) {
  EXPECT_EQ(
      policy_missing_grants(Policy{}, with_rules({rule("h", 80, "/", MethodSet{"PUT", "GET"})})),
      (Widenings{{"GET requests to h:80/", "GET h:80/"}, {"PUT requests to h:80/", "PUT h:80/"}}));
}

TEST(PolicyMissingGrants, ProcessLimits) {
  // The largest limit has no successor: adding one would wrap to 0, so the example repeats the
  // limit itself. Every other example names the limit plus one, as 1025 for a limit of 1024.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    // The fields are processes, open files, memory and GPU; an empty memory field means unlimited.
    // Limited memory is therefore covered by unlimited, but not the other way round, and asking
    // for less than granted gives nothing.
    ProcessLimits granted, wanted;
    Widenings expected;
  } cases[] = {
      {{1024, 4096, {}, false},
       {2048, 4096, {}, false},
       {{"run 2048 processes instead of 1024", "process number 1025"}}},
      {{1024, 4096, {}, false},
       {1024, 5000, {}, false},
       {{"open 5000 files at once instead of 4096", "open file number 4097"}}},
      {{1024, 4096, 1000, false}, {1024, 4096, 500, false}, {}},
      {{1024, 4096, 1000, false},
       {1024, 4096, 2000, false},
       {{"use 2000 bytes of memory instead of 1000", "allocate 1001 bytes"}}},
      {{1024, 4096, 1000, false},
       {1024, 4096, {}, false},
       {{"use unlimited memory instead of 1000 bytes", "allocate 1001 bytes"}}},
      {{1024, 4096, kMax, false},
       {1024, 4096, {}, false},
       {{"use unlimited memory instead of 18446744073709551615 bytes",
         "allocate 18446744073709551615 bytes"}}},
      {{1024, 4096, {}, false}, {1024, 4096, 1, false}, {}},
      {{1024, 4096, {}, false},
       {1024, 4096, {}, true},
       {{"use the host's GPU", "open the GPU device"}}},
      {{1024, 4096, {}, true}, {1, 1, {}, false}, {}},
  };
  for (const auto& c : cases) {
    Policy granted;
    granted.process = c.granted;
    Policy wanted;
    wanted.process = c.wanted;
    EXPECT_EQ(policy_missing_grants(granted, wanted), c.expected);
  }
}

// Whether one granted entry covers one wanted entry, written from the definitions: the reference
// that the diff's indexes must agree with.
bool reference_folder_covers(const Folder& granted, const Folder& wanted) {
  // The token and paths never cover each other, not even when the granted path is the root.
  if (granted.is_workspace() || wanted.is_workspace()) return granted == wanted;
  // The root needs its own test, because appending a slash to it would give "//". For other
  // folders the added slash keeps /a from covering /ab.
  return granted.path == "/" || wanted.path == granted.path ||
         wanted.path.starts_with(granted.path + "/");
}

bool reference_rule_covers(const HttpRule& granted, const HttpRule& wanted,
                           const std::string* method) {
  // A null method asks for every method, which only a granted rule without a method set can cover.
  return (!granted.methods || (method != nullptr && granted.methods->contains(*method))) &&
         granted.port == wanted.port && host_pattern_covers(granted.host, wanted.host) &&
         wanted.path.starts_with(granted.path) && granted.credential == wanted.credential;
}

// The widenings of `wanted` over `granted`, each entry compared with every granted one; the texts
// are those of the entry alone over a policy that grants nothing.
Widenings reference_missing_grants(const Policy& granted, const Policy& wanted) {
  Policy nothing;
  // Emptied so that no default write folder can cover the entry under test and swallow its text.
  nothing.files.write = {};
  // Puts one entry into an otherwise identical policy and diffs the two, so the result holds the
  // texts of that entry alone. It must be called only for entries already found uncovered.
  const auto alone = [&](const auto& add) {
    Policy one = nothing;
    add(one);
    return policy_missing_grants(nothing, one);
  };
  const auto covered_by = [](const std::vector<Folder>& folders, const Folder& f) {
    return std::ranges::any_of(folders,
                               [&](const Folder& g) { return reference_folder_covers(g, f); });
  };
  Widenings out;
  const auto append = [&](const Widenings& more) {
    out.insert(out.end(), more.begin(), more.end());
  };
  // The sections must run in the order of policy_missing_grants, write folders before read
  // folders, because the two lists are compared element by element.
  for (const Folder& f : wanted.files.write) {
    if (!covered_by(granted.files.write, f)) append(alone([&](Policy& p) { p.files.write = {f}; }));
  }
  for (const Folder& f : wanted.files.read) {
    // A write grant also allows reading, so either list may cover a wanted read folder.
    if (!covered_by(granted.files.read, f) && !covered_by(granted.files.write, f)) {
      append(alone([&](Policy& p) { p.files.read = {f}; }));
    }
  }
  for (const SocketAddressV4& a : wanted.network.direct) {
    if (std::ranges::find(granted.network.direct, a) == granted.network.direct.end()) {
      append(alone([&](Policy& p) { p.network.direct = {a}; }));
    }
  }
  for (const HttpRule& r : wanted.network.http) {
    const auto covered = [&](const std::string* m) {
      return std::ranges::any_of(granted.network.http,
                                 [&](const HttpRule& g) { return reference_rule_covers(g, r, m); });
    };
    // A rule for every method yields at most one widening; a rule with a set yields one per
    // uncovered method, and none when the set is empty.
    if (!r.methods) {
      if (!covered(nullptr)) append(alone([&](Policy& p) { p.network.http = {r}; }));
      continue;
    }
    for (const std::string& m : *r.methods) {
      HttpRule one_method = r;
      // Narrowed to a single method so that alone returns one widening naming just that method.
      one_method.methods = MethodSet{m};
      if (!covered(&m)) append(alone([&](Policy& p) { p.network.http = {one_method}; }));
    }
  }
  // Process limits are not compared here, so this holds only for policies whose limits add
  // nothing, such as those of mixed_policy, which leaves them at their defaults.
  return out;
}

// Policies drawn from small sets of folders, addresses, hosts, paths, methods and credentials, so
// that entries cover each other in every way and often do not.
Policy mixed_policy(std::mt19937& random) {
  const auto pick = [&](const auto& options) { return options[random() % std::size(options)]; };
  // Gives 0 to 24 entries, so empty lists occur, and longer ones repeat entries from the small
  // sets below.
  const auto count = [&] { return random() % 25; };
  // Holds nested folders next to names that share only leading bytes, such as /a, /a/b and /ab, to
  // tell whole components from plain prefixes.
  static constexpr const char* kFolders[] = {"{workspace}", "/",      "/a", "/ab",
                                             "/a/b",        "/a/b/c", "/b", "/ab/c"};
  static constexpr const char* kAddresses[] = {"10.0.0.1:22", "10.0.0.1:23", "10.0.0.2:22"};
  // Names and wildcards at several depths of one domain, so a host such as a.x.y can be covered by
  // itself, by *.x.y or by *.y.
  static constexpr const char* kHosts[] = {"y",   "x.y",   "a.x.y",   "b.x.y", "10.0.0.1",
                                           "*.y", "*.x.y", "*.a.x.y", "::1"};
  static constexpr const char* kPaths[] = {"/", "/a", "/ab", "/a/b", "/b", "/abc"};
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT"};
  static constexpr const char* kCredentials[] = {"", "", "k", "j"};
  static constexpr std::uint16_t kPorts[] = {80, 443};
  Policy p;
  // Drops any default folders, so the lists hold only what is drawn here.
  p.files.read.clear();
  p.files.write.clear();
  for (auto n = count(); n > 0; --n) p.files.read.push_back(folder(pick(kFolders)));
  for (auto n = count(); n > 0; --n) p.files.write.push_back(folder(pick(kFolders)));
  for (auto n = count(); n > 0; --n) {
    p.network.direct.push_back(*parse_socket_address(pick(kAddresses)));
  }
  for (auto n = 2 * count(); n > 0; --n) {
    std::optional<MethodSet> methods;
    // About one rule in three keeps no method set and so stands for every method. In the others
    // each of the three methods is in with an even chance, which leaves about one set in eight
    // empty.
    if (random() % 3 != 0) {
      methods.emplace();  // sometimes left empty: it asks for nothing
      for (const char* m : kMethods) {
        if (random() % 2 == 0) methods->insert(m);
      }
    }
    // An absent credential must be nullopt and not an empty text, since the two would compare as
    // different credentials.
    const std::string credential = pick(kCredentials);
    p.network.http.push_back(
        rule(pick(kHosts), pick(kPorts), pick(kPaths), std::move(methods),
             credential.empty() ? std::nullopt : std::optional<std::string>(credential)));
  }
  return p;
}

TEST(PolicyMissingGrants, AgreesWithEachEntryComparedWithEveryGrant) {
  std::mt19937 random(20260301);
  std::size_t widenings = 0;
  for (int round = 0; round < 100; ++round) {
    // Both policies come from one engine, so each round depends on all draws before it and cannot
    // be replayed alone.
    const Policy granted = mixed_policy(random);
    const Policy wanted = mixed_policy(random);
    const Widenings got = policy_missing_grants(granted, wanted);
    // Compares whole lists, so a different order or a lost repeat fails as well as a wrong
    // decision on coverage.
    ASSERT_EQ(got, reference_missing_grants(granted, wanted)) << "round " << round;
    widenings += got.size();
  }
  // Without this the test would also pass if both sides found nothing in every round.
  EXPECT_GT(widenings, 0u);  // the rounds are not all covered
}

TEST(PolicyMissingGrants, OrderOfEverything) {
  Policy granted;
  // Emptied so that only the folders named below decide what is reported.
  granted.files.write = {};
  // A granted limit is needed for a memory widening to appear: unlimited memory covers any
  // request.
  granted.process.memory_bytes = 10;
  Policy wanted;
  wanted.files.read = {folder("/r")};
  wanted.files.write = {folder("/w")};
  wanted.network.direct = {*parse_socket_address("1.2.3.4:5")};
  wanted.network.http = {rule("h", 1, "/")};
  // Each value exceeds its grant, so all four limits are reported: 2000 over 1024 and 5000 over
  // 4096, both defaults of Policy, then 20 over 10 bytes and the GPU.
  wanted.process = {2000, 5000, 20, true};
  const Widenings got = policy_missing_grants(granted, wanted);
  std::vector<std::string> allows;
  // Only the first text of each widening is kept, as the subject here is the order of the
  // sections.
  for (const Widening& w : got) allows.push_back(w.allows);
  EXPECT_EQ(allows, (std::vector<std::string>{
                        "change files in /w", "read files in /r", "connect directly to 1.2.3.4:5",
                        "any requests to h:1/", "run 2000 processes instead of 1024",
                        "open 5000 files at once instead of 4096",
                        "use 20 bytes of memory instead of 10", "use the host's GPU"}));
}

}  // namespace
}  // namespace zorvi::sandbox
