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

// The unpacked bundle, held open (a real folder, opened without following a
// link): its Contents/Resources/agent must be a regular executable file
// reached without a link. The archive's judge has already kept out every
// other kind and every link that leads outside. Errors begin "архив не годится: ".
Result<> checkUnpacked(int bundle);

// The designated requirement in what "codesign -d -r-" writes to standard
// output (codesign(1): the requirements go where -r names, "-" for standard
// output; "Executable=<path>" and the other details go to standard error):
// the rest of the first line that begins with "designated => ". nullopt when
// there is none or it only names one build (an ad-hoc signature, which
// codesign prints as a comment: "# designated => cdhash ...").
std::optional<std::string> designatedRequirement(std::string_view requirements);

// Whether codesign's answer about path says it is not signed: exit status 1
// with "<path>: code object is not signed at all" as its whole standard
// error, the path as codesign was given it.
bool notSigned(const std::filesystem::path& path, const Result<>& status, std::string_view errors);

// Where running is code-signed, the bundle fresh (a name in the held folder
// staging, where codesign is started) must pass "codesign --verify --deep
// --strict" and satisfy running's designated requirement; an unsigned (or
// ad-hoc signed) running bundle asks nothing. Errors begin "подпись новой
// версии не прошла проверку: ". Runs the codesign program at its path, each
// run bounded by limit; blocks.
Result<> checkSignature(const std::filesystem::path& running, int staging, const std::string& fresh,
                        const std::string& codesign, std::chrono::milliseconds limit);

}  // namespace tvx
