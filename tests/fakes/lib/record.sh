# Sourced by every stand-in in tests/fakes/bin: records the call in
# $TVX_FAKE_DIR/calls, one file per call (the tool's name and its arguments,
# each ended by a NUL byte), named so that the files sort in call order.
# Sets $fake_dir to the stand-ins' state folder of this test.
# Models no tool's behaviour: each stand-in's own header names what it models
# (its man page) and how it answers failures; this only keeps the record.
# Its own helpers are found on the system's default path (command -p), never
# on the caller's PATH: a tool may be started in a folder full of programs
# that an update archive brought, with an empty element in PATH.
fake_dir=${TVX_FAKE_DIR:?TVX_FAKE_DIR is not set}
fake_record() {
  local tool=$1; shift
  command -p mkdir -p "$fake_dir/calls"
  local record
  record=$(command -p mktemp "$fake_dir/calls/$(command -p date +%s%N)-$tool-XXXXXX.tmp")
  { printf '%s\0' "$tool"; for arg in "$@"; do printf '%s\0' "$arg"; done; } > "$record"
  command -p mv "$record" "${record%.tmp}"
}

# A stand-in asked for something it does not model says so and fails, so the
# test shows the gap instead of passing on an invented answer.
fake_unmodelled() {
  echo "stand-in $1: not modelled: ${*:2}" >&2
  exit 64
}
