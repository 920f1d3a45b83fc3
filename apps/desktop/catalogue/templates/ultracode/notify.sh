#!/bin/sh
# Desktop notification for Claude Code hooks (Notification, Stop) on Linux.
# Claude Code passes the hook's JSON on standard input; $1 names the hook when
# the JSON does not. Uses notify-send (libnotify) when it is installed and
# never fails the hook.
event="${1:-}"
payload="$(cat 2>/dev/null || true)"
field() {
  printf '%s' "$payload" | tr -d '\n' | sed -n "s/.*\"$1\"[[:space:]]*:[[:space:]]*\"\([^\"]*\)\".*/\1/p"
}
[ -n "$event" ] || event="$(field hook_event_name)"
project="$(field cwd)"
project="${project##*/}"
case "$event" in
  [Ss]top) title="Claude Code finished"; text="The task is done." ;;
  [Ss]ubagent[Ss]top) title="Subagent finished"; text="A subagent completed its work." ;;
  *)
    title="Claude Code needs you"
    text="$(field message)"
    [ -n "$text" ] || text="Waiting for your input or a permission decision."
    ;;
esac
[ -n "$project" ] && title="$title - $project"
if command -v notify-send >/dev/null 2>&1; then
  notify-send --app-name="Claude Code" "$title" "$text" >/dev/null 2>&1 || true
fi
exit 0
