// The tests' fault-injecting PKCS#11 module: it wraps a real module (SoftHSM by
// default) and misbehaves as configured. Each test makes its own copy with its
// own configuration, so several differently-behaving drivers can coexist.
//
// Configuration keys ("key" or "key=value"):
//   target=PATH            the wrapped module (default: SoftHSM)
//   touch=PATH             append "init <pid> <module file name>" to PATH when C_Initialize
//                          starts (and "descendant <pid>" for the fd3_* children)
//   init_delay_ms=N        C_Initialize sleeps first        init_hang / init_crash
//   init_wait=PATH         C_Initialize waits until PATH exists (a gate the test opens),
//                          at most init_wait_max_ms=N (default 60000)
//   init_fail=RV           C_Initialize fails               init_already (0x191 after success)
//   exit_code=N            the process exits in C_Initialize
//   fd3_garbage            writes a broken line to descriptor 3 in C_Initialize
//   fd3_flood              writes 5 MiB of blanks to descriptor 3 in C_Initialize
//   fd3_descendant         leaves a child holding descriptor 3 (same process group)
//   fd3_escape             the same child in a session of its own; descendant_ms=N its life
//   slotlist_fail, slotinfo_fail, tokeninfo_fail
//   extra_bad_slot         adds a present slot whose C_GetTokenInfo fails
//   only_bad_slot          that slot alone
//   no_tokens              no slot holds a token (an unplugged token)
//   slot_shift=N           every slot id shows N higher (a token in another slot)
//   token_flags_set=F, token_flags_clear=F, min_pin=N, max_pin=N
//   blank_token            blank label and serial number
//   serial=TEXT            another serial number
//   serial_flip            every C_GetTokenInfo after the first shows another serial
//   mechlist_fail, no_rsa_pkcs, rsa_no_sign, opensession_fail
//   dup_key, dup_cert      key or certificate searches return each object twice
//   junk_cert              certificate searches also return an object that is no certificate
//   bad_signature          C_Sign returns a corrupted signature
//   sign_hang, sign_delay_ms=N, setpin_hang, setpin_fail=RV, session_state=N
//   login_fail=RV          C_Login fails
#pragma once

#include <string>
#include <vector>

namespace quilla::test {

inline constexpr const char* kFaultModule = QUILLA_FAULT_MODULE;

// Copies the fault module to `dir`/`name` with a configuration file beside it
// ("<path>.conf") holding `config`, one entry per line; returns the copy's path.
std::string makeFaultModule(const std::string& dir, const std::string& name,
                            const std::vector<std::string>& config);

}  // namespace quilla::test
