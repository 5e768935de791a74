# bash completion for taskhist: commands, then each command's options and
# file names (a name with spaces is one word). The tool case
# command_table checks the commands and options against the tool's own.
_taskhist() {
  local cur prev cmd commands="demo show check stat export import find diff view recover upgrade help"
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  if [[ $COMP_CWORD -eq 1 ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  cmd=${COMP_WORDS[1]}
  if [[ $prev == -o || $prev == --output ]]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return
  fi
  if [[ $prev == --text ]]; then
    COMPREPLY=($(compgen -W "auto gbk utf8 hex" -- "$cur"))
    return
  fi
  local opts="--help"
  case $cmd in
    show) opts="--help --json --text" ;;
    check) opts="--help --json --quiet" ;;
    stat) opts="--help --json" ;;
    export) opts="--help --lines --csv --bom --text --output" ;;
    import) opts="--help --force" ;;
    find) opts="--help --text" ;;
    diff) opts="--help --json --text" ;;
    view) opts="--help --output" ;;
    recover) opts="--help --force --from-copy --from-kept" ;;
    demo) opts="--help --force" ;;
    help)
      if [[ $cur != -* ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return
      fi ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  else
    # One name a line, so that spaces stay inside it; the word as typed
    # may still hold the quote or backslashes that protect them.
    cur=${cur#[\"\']}
    mapfile -t COMPREPLY < <(compgen -f -- "${cur//\\/}")
  fi
}
complete -o filenames -F _taskhist taskhist
