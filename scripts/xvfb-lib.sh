# Shell helpers for a private X server; source this file.
#   xvfb_start    starts Xvfb on a free display, exports DISPLAY and the GTK
#                 settings the window needs there; sets xvfb_pid
#   xvfb_stop     ends it
xvfb_pid=""

xvfb_start() {
  local fdfile
  fdfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fdfile" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [[ -s "$fdfile" ]] && break; sleep 0.1; done
  [[ -s "$fdfile" ]] || { rm -f "$fdfile"; echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$(cat "$fdfile")" NO_AT_BRIDGE=1 GDK_BACKEND=x11
  rm -f "$fdfile"
}

xvfb_stop() {
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
}
