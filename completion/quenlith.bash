# SPDX-License-Identifier: MIT
# bash completion for quenlith: commands, their options, and the values that
# can be known (files, "auto", adapter names and addresses, common service
# types).
# Needs nothing from the bash-completion package, but is found by it when
# installed into its completions directory.

_quenlith_types="_http._tcp _https._tcp _ipp._tcp _ipps._tcp _printer._tcp _pdl-datastream._tcp _ssh._tcp
  _sftp-ssh._tcp _smb._tcp _afpovertcp._tcp _nfs._tcp _webdav._tcp _workstation._tcp _device-info._tcp
  _airplay._tcp _raop._tcp _googlecast._tcp _spotify-connect._tcp _mqtt._tcp _coap._udp"

# One reply per line of compgen's output, so that file names with spaces stay whole.
_quenlith_reply() {
  mapfile -t COMPREPLY < <(compgen "$@")
}

# The names and IPv4 addresses of the adapters, as quenlith interfaces lists them.
_quenlith_interfaces() {
  _quenlith_reply -W "$("${COMP_WORDS[0]}" interfaces 2>/dev/null | awk 'NR > 1 { print $1; print $2 }')" -- "$cur"
}

_quenlith() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      publish | browse | resolve | interfaces) command=${COMP_WORDS[i]} && break ;;
    esac
  done

  local options
  case $command in
    "")
      if [[ $cur == -* ]]; then
        _quenlith_reply -W "-h --help --version" -- "$cur"
      else
        _quenlith_reply -W "publish browse resolve interfaces" -- "$cur"
      fi
      return
      ;;
    publish)
      options="-h --help --hostname --addr --addr6 --interface --port --service --file --duration --stats
        --stats-interval --domain --server --key-file --browse-domain"
      case $prev in
        --file | --key-file)
          compopt -o filenames 2>/dev/null
          _quenlith_reply -f -- "$cur"
          return
          ;;
        --addr | --addr6)
          _quenlith_reply -W "auto" -- "$cur"
          return
          ;;
        --interface)
          _quenlith_interfaces
          return
          ;;
        --service)
          _quenlith_reply -W "$_quenlith_types" -- "$cur"
          return
          ;;
        --hostname | --port | --duration | --stats-interval | --domain | --server)
          return
          ;;
      esac
      ;;
    browse)
      options="-h --help --duration --json --services --text -p --parsable -t --terminate --interface --domain
        --server --cache"
      case $prev in
        --duration | --domain | --server | --cache) return ;;
        --interface)
          _quenlith_interfaces
          return
          ;;
      esac
      if [[ $cur != -* ]]; then
        _quenlith_reply -W "$_quenlith_types" -- "$cur"
        return
      fi
      ;;
    resolve)
      options="-h --help -a --address -4 -6 --timeout"
      case $prev in
        --timeout) return ;;
      esac
      # Names are the user's own: nothing to offer but the options.
      [[ $cur != -* ]] && return
      ;;
    interfaces)
      options="-h --help --json"
      ;;
  esac
  [[ $cur == -* || -z $cur ]] && _quenlith_reply -W "$options" -- "$cur"
}

complete -F _quenlith quenlith
