/*
 * Enrols the computer with a one-time code and keeps the resulting record on disk. enroll_agent
 * checks the role, the absence of a record, the origin and the code before it touches the device
 * key; it then signs the code with the public key, posts the request and writes the record only
 * after a 201 answer with a usable device id. load_agent_enrollment is the way back: it reads the
 * file under the same size cap, parses it and refuses a record of another origin. Errors travel as
 * texts in std::expected, and the first one ends the operation.
 */
#include "engine/enrollment.h"

#include <filesystem>

#include "common/crypto.h"
#include "common/failure.h"
#include "engine/file_presence.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "core/arguments.h"
#include "core/data_folder.h"
#include "core/server_origin.h"
#include "engine/agent_signing.h"
#include "engine/device_key.h"
#include "engine/engine_texts.h"
#include "engine/runtime_snapshot.h"
#include "technical/system_commands.h"

namespace velmo::engine {
namespace {

namespace fs = std::filesystem;

// Shared by the reader and the writer; lowering it could make records that are already stored
// unreadable.
constexpr std::size_t record_cap = 65'536;
constexpr std::size_t name_max_bytes = 100;

// The longest prefix of `text` (valid UTF-8) of at most `max` bytes that ends on a
// character boundary.
std::string cut_to_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // The byte at `end` is the first one left out; while it is a UTF-8 continuation byte (10xxxxxx)
  // the cut would split a character. With max 100 and "é" in bytes 99 and 100, `end` steps back to
  // 99 and the whole letter is dropped.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::expected<std::string, std::string> read_device_id(std::string_view body) {
  auto value = parse_json_strict(body);
  if (!value) return Failure(value.error());
  if (!value->is_object()) return Failure(core::invalid_type(*value, "struct EnrollmentResponse"));
  return core::read_required_member<std::string>(*value, "deviceId", core::read_text);
}

// Going through the JSON writer escapes quotes, backslashes and control characters, which the
// hand-built record text relies on.
std::string json_string(std::string_view text) { return to_json_text(Json(std::string(text))); }

}  // namespace

std::expected<std::string, std::string> agent_server_origin(const core::App& app) {
  if (const auto* placed = app.find<AgentOriginForTests>()) return core::validate_server_origin(placed->origin);
  return core::server_origin();
}

std::expected<void, std::string> check_enrollment_origin(const core::App& app, std::string_view origin) {
  const auto built_in = agent_server_origin(app);
  if (!built_in) return Failure(built_in.error());
  // The comparison is exact, byte for byte, so callers must pass an origin already in its
  // validated form; enroll_agent validates the caller's address first for this reason.
  if (origin != *built_in) {
    return Failure(other_environment_text);
  }
  return {};
}

std::string write_enrollment_record(const core::EnrollmentState& record) {
  return "{\n  \"deviceId\": " + json_string(record.device_id) +
         ",\n  \"serverBase\": " + json_string(record.server_base) +
         ",\n  \"publicKey\": " + json_string(record.public_key) + "\n}";
}

std::expected<core::EnrollmentState, std::string> parse_enrollment_record(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return Failure(value.error());
  core::EnrollmentState record;
  if (value->is_array()) {
    if (value->size() != 3) return Failure(core::invalid_length(value->size(), "EnrollmentState", 3));
    // The list form has no names, so position decides: this order must match the members written
    // by write_enrollment_record.
    std::string* fields[] = {&record.device_id, &record.server_base, &record.public_key};
    for (std::size_t i = 0; i < 3; ++i) {
      auto read = core::read_text((*value)[i]);
      if (!read) return Failure(read.error());
      *fields[i] = std::move(*read);
    }
    return record;
  }
  if (!value->is_object()) return Failure(core::invalid_type(*value, "struct EnrollmentState"));
  auto device_id = core::read_required_member<std::string>(*value, "deviceId", core::read_text);
  if (!device_id) return Failure(device_id.error());
  auto server_base = core::read_required_member<std::string>(*value, "serverBase", core::read_text);
  if (!server_base) return Failure(server_base.error());
  auto public_key = core::read_required_member<std::string>(*value, "publicKey", core::read_text);
  if (!public_key) return Failure(public_key.error());
  return core::EnrollmentState{std::move(*device_id), std::move(*server_base), std::move(*public_key)};
}

std::expected<std::optional<core::EnrollmentState>, std::string> load_agent_enrollment(const core::App& app) {
  const auto folder = core::app_data_folder(app);
  if (!folder) return Failure(folder.error());
  const fs::path path = *folder / enrollment_record_name;
  // Only an absent file means "not enrolled". Later failures are errors, so enroll_agent stops on
  // a damaged record instead of writing over it.
  if (!file_present(path)) return std::optional<core::EnrollmentState>();
  auto text = read_file_capped(path, record_cap);
  if (!text) return Failure(std::string(enrollment_unreadable_prefix) + std::string(file_failure_detail(text.error())));
  auto record = parse_enrollment_record(*text);
  if (!record) {
    // The second parse serves only to pick the reason: a truncated file is invalid JSON, while an
    // object lacking "serverBase" is JSON of another form.
    const bool json = parse_json_strict(*text).has_value();
    return Failure(std::string(enrollment_invalid_prefix) +
                   std::string(json ? file_wrong_form_detail : file_not_json_detail));
  }
  if (auto checked = check_enrollment_origin(app, record->server_base); !checked) return Failure(checked.error());
  return std::optional<core::EnrollmentState>(std::move(*record));
}

std::string_view file_failure_detail(const FileError& error) {
  switch (error.kind) {
    case FileError::Kind::NotFound:
      return file_missing_detail;
    case FileError::Kind::TooLarge:
      return file_too_large_detail;
    case FileError::Kind::Io:
      break;
  }
  // Only the number of the code is used, not its category, so the value must be an errno-style one
  // for these cases to match. The returned views point at constants and stay valid.
  switch (static_cast<std::errc>(error.code.value())) {
    case std::errc::no_such_file_or_directory:
      return file_missing_detail;
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted:
      return file_access_denied_detail;
    case std::errc::is_a_directory:
      return file_is_folder_detail;
    // On Linux and macOS this is also the error for opening a symbolic link with O_NOFOLLOW, hence
    // a text about a link and not about a loop.
    case std::errc::too_many_symbolic_link_levels:
      return file_is_link_detail;
    case std::errc::invalid_argument:
    case std::errc::no_such_device_or_address:
      return file_not_regular_detail;
    case std::errc::file_too_large:
      return file_too_large_detail;
    case std::errc::no_space_on_device:
      return file_disk_full_detail;
    case std::errc::read_only_file_system:
      return file_read_only_detail;
    default:
      return file_system_error_detail;
  }
}

bool is_hex_code(std::string_view text) {
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string enrollment_device_name(const core::App& app, const std::optional<std::string>& name) {
  // The given name is returned uncut; its length is the caller's concern, and enroll_agent checks
  // it just before calling.
  if (name) return *name;
  if (auto computer = technical::computer_name(technical::system_probe_of(app))) {
    return cut_to_bytes(*computer, name_max_bytes);
  }
  return "Mac";
}

std::string enrollment_signed_text(std::string_view code, std::string_view public_key) {
  // The server can only verify the signature over these exact bytes, so the code and key here must
  // equal the "token" and "publicKey" sent in the body. With a 64-character code and a
  // 60-character key the text is 22 + 64 + 1 + 60 = 147 bytes.
  return "velmo-agent-enroll:v1:" + std::string(code) + ":" + std::string(public_key);
}

std::expected<core::EnrollmentState, std::string> enroll_agent(const core::App& app, const std::string& server_base,
                                                               const std::string& token,
                                                               std::optional<std::string> name) {
  if (!is_agent_role(app)) return Failure(agent_only_enrolls_text);
  auto existing = load_agent_enrollment(app);
  if (!existing) return Failure(existing.error());
  if (*existing) return Failure(already_enrolled_text);
  auto origin = core::validate_server_origin(server_base);
  if (!origin) return Failure(origin.error());
  if (auto checked = check_enrollment_origin(app, *origin); !checked) return Failure(checked.error());

  // Normalised once, before both signing and sending: a code pasted in capitals with spaces around
  // it is signed in the same form as it is sent.
  const std::string code = ascii_lowercase(trim_unicode_space(token));
  // The length test is also what rejects an empty code, which is_hex_code alone would accept.
  if (code.size() != 64 || !is_hex_code(code)) return Failure(enrollment_code_invalid_text);

  std::optional<std::string> given;
  if (name) {
    std::string trimmed(trim_unicode_space(*name));
    // A name made only of spaces counts as not given, so the computer's own name is used.
    if (!trimmed.empty()) given = std::move(trimmed);
  }

  // Comes after the code and origin checks because it may create and store a key; a mistyped code
  // therefore leaves no key behind.
  auto key = load_or_create_device_key(app);
  if (!key) return Failure(key.error());
  const std::string public_key = agent_public_key(*key);
  const auto signature = key->sign(enrollment_signed_text(code, public_key));
  if (public_key.empty() || !signature) return Failure(enrollment_signature_impossible_text);
  // A name the caller gives is refused when too long; the computer's own name is cut.
  if (given && given->size() > name_max_bytes) return Failure(device_name_too_long_text);
  const std::string device_name = enrollment_device_name(app, given);

  Json body = Json::object();
  body["token"] = code;
  body["publicKey"] = public_key;
  body["signature"] = base64_encode(*signature);
  body["name"] = device_name;

  auto client = core::build_http_client();
  if (!client) return Failure(client.error());
  http::Request request = core::new_backend_request("POST", *origin + std::string(enroll_path));
  request.headers.emplace_back("content-type", "application/json");
  request.body = to_json_text(body);
  request.max_body_bytes = agent_answer_cap;
  auto response = client->send(request);
  // A failed exchange can still carry a status. Only one without a status is reported as
  // unreachable; the others go on to the status test below.
  if (!response && !response.error().status) {
    return Failure(std::string(server_unreachable_prefix) + response.error().message);
  }
  const std::uint16_t status = response ? response->status : *response.error().status;
  if (status != 201) {
    return Failure(enrollment_refused_text);
  }
  // Reached when the status was 201 but the exchange still failed, so there is no body to read a
  // device id from.
  if (!response) return Failure(std::string(enrollment_answer_invalid_prefix) + response.error().message);
  auto device_id = read_device_id(response->body);
  if (!device_id) return Failure(std::string(enrollment_answer_invalid_prefix) + device_id.error());
  if (trim_unicode_space(*device_id).empty()) return Failure(no_device_id_text);

  // The stored origin is the validated one that passed the check, not the caller's text, so
  // load_agent_enrollment accepts it later. `origin` is moved from here and must not be used
  // below.
  core::EnrollmentState record{std::move(*device_id), std::move(*origin), public_key};
  // A record the reader would refuse is never stored: it would block every later start.
  const std::string record_text = write_enrollment_record(record);
  if (record_text.size() > record_cap) {
    return Failure(device_id_too_long_text);
  }
  const auto folder = core::app_data_folder(app);
  if (!folder) return Failure(folder.error());
  AtomicWriteOptions options;
  options.sibling_extension = "json.pending";
  auto written = write_file_atomic(*folder / enrollment_record_name, record_text, options);
  if (!written) {
    return Failure(std::string(enrollment_not_written_prefix) + std::string(file_failure_detail(written.error())));
  }
  return record;
}

}  // namespace velmo::engine
