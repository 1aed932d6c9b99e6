// What a new bundle must show before it is trusted to run: a sound shape
// (a real folder, a real agent program, nothing that points outside it) and,
// when the running bundle is code-signed, a valid signature by the same signer.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tvx {

// The unpacked bundle: a real folder (not a link), its Contents/Resources/agent
// a regular executable file, and every link in it leading to a place inside
// it; only folders, files and such links. Errors begin "архив не годится: ".
// A bundle that is not there at all passes here (its test run then fails).
Result<> checkUnpacked(const std::filesystem::path& bundle);

// The designated requirement in codesign's "-d -r-" output ("designated =>
// ..."), or nullopt when there is none or it only names one build (an ad-hoc
// signature: "cdhash ...").
std::optional<std::string> designatedRequirement(std::string_view codesignOutput);

// Where running is code-signed, fresh must pass "codesign --verify --deep
// --strict" and satisfy running's designated requirement; an unsigned (or
// ad-hoc signed) running bundle asks nothing. Errors begin "подпись новой
// версии не прошла проверку: ". Runs codesign, each run bounded by limit;
// blocks.
Result<> checkSignature(const std::filesystem::path& running, const std::filesystem::path& fresh,
                        std::chrono::milliseconds limit);

}  // namespace tvx
