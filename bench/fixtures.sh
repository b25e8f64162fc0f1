# Inputs of the hook benchmarks, shared with scripts/startup-order: what an agent's
# hook row hands trelbo on an ordinary shell call. Source it; nothing runs here.

# A repository linked to a project, its rules cache holding 200 rules (or $2 of
# each kind): 40 of each kind, the process rules with enforcement patterns.
make_rules_repo() {
  local repo=$1 per_kind=${2:-40} section i
  mkdir -p "$repo/.trelbo/.platform"
  git -C "$repo" init -q
  printf 'project_id: 42\nproject_name: bench\nharness:\n  enforcement: true\n' > "$repo/.trelbo/.platform/config.yaml"
  {
    for section in principles adrs checks constraints process; do
      echo "$section:"
      for i in $(seq 1 "$per_kind"); do
        echo "  $section-rule-$i:"
        echo "    title: \"${section^} rule number $i\""
        echo "    description: \"What rule $i of the $section section asks of every change, in a sentence or two of plain words.\""
        echo "    status: active"
        case $section in
          process)
            echo "    enforcement: ask"
            echo "    command_pattern: '\\bdeploy-$i\\b.*--force'"
            echo "    applies_at: [pre_commit, session_start]" ;;
          constraints)
            echo "    condition: '{\"check_type\": \"diff_must_not_contain\", \"pattern\": \"TODO-$i\"}'" ;;
        esac
      done
    done
  } > "$repo/.trelbo/.platform/trelborules.yaml"
}

# A Claude Code PreToolUse payload of an ordinary shell call made in $2.
write_pre_tool_use() {
  cat > "$1" <<JSON
{"session_id": "3f0c2a4e-8d1b-4c55-9e0a-6b7d8c9e0f1a", "transcript_path": "$HOME/.claude/projects/-work-app/3f0c2a4e.jsonl", "cwd": "$2", "permission_mode": "default", "hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_input": {"command": "git status --short && ls src | head -50", "description": "Show the working tree"}, "tool_use_id": "toolu_01ABCDEF"}
JSON
}

# A Claude Code PostToolUse payload of an ordinary shell call made in $2, with some output.
write_post_tool_use() {
  local listing
  listing=$(printf 'src/file_%04d.cpp\\n' $(seq 1 200))
  cat > "$1" <<JSON
{"session_id": "3f0c2a4e-8d1b-4c55-9e0a-6b7d8c9e0f1a", "transcript_path": "$HOME/.claude/projects/-work-app/3f0c2a4e-8d1b-4c55-9e0a-6b7d8c9e0f1a.jsonl", "cwd": "$2", "permission_mode": "default", "hook_event_name": "PostToolUse", "tool_name": "Bash", "tool_input": {"command": "ls src | head -200", "description": "List the sources"}, "tool_response": {"stdout": "$listing", "stderr": "", "interrupted": false, "isImage": false}, "tool_use_id": "toolu_01ABCDEF"}
JSON
}

# The hook rows' command lines, as an agent runs them.
RULES_HOOK=(rules context --event PreToolUse --agent claude-code)
ATTEST_HOOK=(attest add --from-hook --agent claude-code --user)

# The binaries a bench times: $bin, its first argument (default build/trelbo), and
# $before, BEFORE's (empty without it); a missing one ends the bench.
bench_binaries() {
  bin=$(realpath "${1:-build/trelbo}")
  [ -x "$bin" ] || { echo "no binary at $bin; build first" >&2; exit 1; }
  before=${BEFORE:+$(realpath "$BEFORE")}
  [ -z "$before" ] || [ -x "$before" ] || { echo "no binary at $BEFORE" >&2; exit 1; }
}

# A scratch world for a bench: $work (removed on exit), a HOME of its own, a fixed
# git identity, no system git configuration, and none of the variables that change
# what git, trelbo, the hook managers or the agents read (a desktop's XDG folders,
# git's configuration routes, editors and pagers, a signed-in or an agent's shell,
# proxies), so what is timed is trelbo alone, the same from any shell. The bench's
# own settings (ROUNDS, FILES, BEFORE, ...) are left.
enter_bench_world() {
  local name
  for name in $(compgen -e); do
    case $name in
      XDG_* | GIT_* | TRELBO_* | CLAUDE* | ANTHROPIC_* | OPENAI_* | CODEX_* | GEMINI_* | GOOGLE_* | OPENCODE* | \
        CURSOR_* | DEVIN_* | AIDER_* | AGENT_* | VORAZO_* | HUSKY* | LEFTHOOK* | PRE_COMMIT* | EDITOR | VISUAL | \
        PAGER | *_proxy | *_PROXY | DISPLAY | WAYLAND_DISPLAY | BROWSER | NO_COLOR | FORCE_COLOR | CLICOLOR* | \
        NODE_OPTIONS | LC_* | LANGUAGE | TZ | COLUMNS | LINES)
        unset "$name" ;;
    esac
  done
  export LANG=C.UTF-8
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 GIT_CEILING_DIRECTORIES="$work"
  export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.com
  export GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.com
  mkdir -p "$HOME"
}
