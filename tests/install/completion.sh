#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Drives the installed bash completion as bash would and checks it against
# the tool itself: the commands, and for each command exactly the options
# that its --help lists; file names (with a space) after --file.
#   completion.sh COMPLETION_FILE QUENLITH
set -euo pipefail
file=$1 tool=$2
fail() { echo "completion test: $*" >&2; exit 1; }
[ -f "$file" ] || fail "$file missing"
# shellcheck disable=SC1090
source "$file"
complete -p quenlith >/dev/null 2>&1 || fail "$file does not register a completion for quenlith"

# Sorted, one per line, the replies for a command line whose last word is being typed.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _quenlith
  printf '%s\n' "${COMPREPLY[@]}" | sort
}
# Long options, their short forms, and options that have only a short form (-4).
help_options() {
  "$tool" "$@" --help | grep -oE '^  ((-[a-z],)?--[a-z0-9-]+|-[a-z0-9]( |$))' | tr ',' '\n' | sed 's/^ *//; s/ *$//' | sort
}

[ "$(complete_words quenlith "")" = "$(printf '%s\n' browse interfaces publish resolve)" ] || fail "the commands are not offered"
[ "$(complete_words quenlith --v)" = --version ] || fail "--version is not offered"
for command in publish browse resolve interfaces; do
  want=$(help_options "$command")
  got=$(complete_words quenlith "$command" -)
  [ "$got" = "$want" ] || fail "options of $command: completion offers [${got//$'\n'/ }], --help lists [${want//$'\n'/ }]"
done
[ "$(complete_words quenlith publish --json)" = "" ] || fail "publish offers an option of another command"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/my services.json"
[ "$(complete_words quenlith publish --file "$dir/my")" = "$dir/my services.json" ] || fail "--file does not complete file names"
complete_words quenlith browse _ht | grep -qx _http._tcp || fail "browse does not offer service types"
complete_words quenlith publish --addr a | grep -qx auto || fail "--addr does not offer auto"
echo "completion test: commands, options and values complete"
