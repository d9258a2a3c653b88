// Strict JSON for the program's records: one reader and one writer for every record read from
// the platform, MCP servers, editors and our own files, with exact error messages and places.
// Include this header; the parts are reader.h, record.h, writer.h, float_text.h and value.h.
//
// ---- Reading a record (presence rules: record.h) ---------------------------------------------
//
//   namespace json = zorvi::base::json;
//   struct MeResponse {
//     std::string email;
//     std::optional<std::string> org;
//     std::vector<std::int64_t> ids;
//     std::uint64_t seats = 1;
//   };
//   // Found by argument-dependent lookup: declare it in MeResponse's namespace.
//   bool read_json(json::Reader& r, MeResponse& x) {
//     return json::RecordReader(r, "MeResponse")        // "struct MeResponse" in messages
//         .field("email", x.email)                       // required
//         .optional("org", x.org)                        // optional: missing or null is none
//         .defaulted("ids", x.ids)                       // defaulted: missing keeps the default
//         .defaulted("seats", x.seats, json::read_usize) // a kind the C++ type cannot tell
//         .read();                                       // object form or array form
//   }
//
//   json::Result<MeResponse> me = json::parse_record<MeResponse>(body);  // body or event data
//   if (!me) return Error(me.error().to_string());  // "missing field `email` at line 1 column 2"
//   auto rows = json::parse_record<std::vector<TokenSummary>>(body);  // a list as the body
//   auto tool = json::parse_value<Tool>(message["result"]);  // a value held in memory: no place
//   auto x = json::parse_record<MeResponse>(body, read_me_other_way);  // bool(Reader&, T&)
//
// Field types read without more ado: std::string, bool, std::uint8_t/16/32/64 ("u8" … "u64"),
// std::int32_t, std::int64_t, float ("f32"), double ("f64"), nlohmann::json (any value: free-form
// fields), std::optional<T>, std::vector<T>, std::map<std::string, T> ("a map"), and every type
// with its own read_json (nested records, enumerations, tagged unions) — so lists, maps and
// optionals of records need nothing more. Also at hand:
//   json::read_list_of<T, fn>, json::read_optional_of<T, fn>   elements read by `fn`
//   [](json::Reader& r, std::string& s) { return r.read_raw(s); }   a value as its exact text
//   RecordReader::deny_unknown_fields()   "unknown field `{key}`, expected …"
//   json::ReadOptions{.withhold_strings = true}   credential-bearing input: strings unquoted
//   Reader::begin_array/next_element/end_array, begin_object/next_key/read_colon/end_object,
//   Reader::fail(message)   for readers of other shapes (the error is sticky; return false)
//
// Enumerations (a string, or {"word": null}):
//   enum class StepStatus { kPending, kDone, kUnknown };
//   constexpr json::EnumWord<StepStatus> kStepWords[] = {{"pending", StepStatus::kPending},
//                                                        {"done", StepStatus::kDone}};
//   bool read_json(json::Reader& r, StepStatus& s) {
//     // With a catch-all for unlisted words; without the last argument an unlisted word fails
//     // with "unknown variant `x`, expected `pending` or `done`".
//     return json::read_enum(r, s, kStepWords, StepStatus::kUnknown);
//   }
//
// Internally tagged unions (the tag may stand anywhere in the object; array form: tag first):
//   constexpr std::string_view kStatus[] = {"applied", "awaiting_approval"};
//   bool read_json(json::Reader& r, ProposalOutcome& out) {
//     return json::read_tagged(r, "ProposalOutcome", "status", kStatus,
//                              [&](std::size_t variant, json::Reader& content) {
//       if (variant == 0) {
//         Applied a;
//         if (!json::RecordReader::variant(content, "ProposalOutcome", "Applied")
//                  .field("version", a.version).read()) return false;
//         out = a;
//         return true;
//       }
//       …  // read AwaitingApproval the same way; a variant without fields reads nothing
//     });
//   }
//
// ---- Writing (writer.h) -------------------------------------------------------------------------
//
//   void write_json(json::Writer& w, const WorkflowSchedule& s) {  // members in call order
//     json::RecordWriter(w)
//         .field("rule", s.rule)                  // always (an unset optional as null)
//         .field_if_set("zone", s.zone)           // left out when unset
//         .field_if_not_empty("days", s.days)     // left out when empty
//         .end();
//   }
//   json::Result<std::string> text = json::write_compact(schedule);
//   // An enumeration: if (!json::write_enum(w, s, kStepWords))
//   //                   w.fail_unwritable_variant("StepStatus", "Unknown");
//   std::string text = json::dump(value);  // a free-form value: sorted keys, never throws
//
// Floats: json::format_f64(1.0) == "1.0", format_f64(0.1 + 0.2) == "0.30000000000000004",
// format_f64(2.0, FloatForm::kPlain) == "2", format_f32(0.7f) == "0.7" (float_text.h).
// Equality: json::equal(a, b) tells 1 from 1.0, which nlohmann's == does not (value.h).
#pragma once

#include "base/json/error.h"       // IWYU pragma: export
#include "base/json/float_text.h"  // IWYU pragma: export
#include "base/json/reader.h"      // IWYU pragma: export
#include "base/json/record.h"      // IWYU pragma: export
#include "base/json/value.h"       // IWYU pragma: export
#include "base/json/words.h"       // IWYU pragma: export
#include "base/json/writer.h"      // IWYU pragma: export
