// Looks into the running window from outside, as the operator sees it: finds
// the top-level window by its title, then its multi-line log pane, and tells
// whether the pane's first line is in view and what it says, and whether the
// window has its own icon for the title bar and the task bar.
//   window_probe "WINDOW TITLE" "TEXT THE FIRST LINE STARTS WITH"
// Exit 0: the first line is in view and starts with the text, and both icons
// are set; 1: any of that is not so; 2: the pane is still empty; 3: no such
// shown window or pane (yet); 4: the pane is right, but the window does not tell
// its icons to another process (Wine).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

HWND logPane = nullptr;

BOOL CALLBACK find_multiline_edit(HWND child, LPARAM) {
  wchar_t className[64] = {};
  ::GetClassNameW(child, className, 64);
  const LONG_PTR style = ::GetWindowLongPtrW(child, GWL_STYLE);
  if (::lstrcmpiW(className, L"Edit") == 0 && (style & ES_MULTILINE)) {
    logPane = child;
    return FALSE;
  }
  return TRUE;
}

std::wstring widen(const char* text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), n);
  return wide;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_probe TITLE FIRST-LINE-START\n");
    return 64;
  }
  const HWND frame = ::FindWindowW(nullptr, widen(argv[1]).c_str());
  // Still being made: the pane is only laid out once the window is shown.
  if (!frame || !::IsWindowVisible(frame)) return 3;
  ::EnumChildWindows(frame, find_multiline_edit, 0);
  if (!logPane) return 3;
  // Not laid out yet: asked before, a pane of no size answers with lines
  // wrapped at every word, and Wine has been seen to kill the window then.
  RECT pane{};
  ::GetClientRect(logPane, &pane);
  if (pane.right == 0 || pane.bottom == 0) return 3;

  // Asked of the control itself: for a window of another process,
  // GetWindowTextLength gives the text the window was created with, which
  // for the pane is none, whatever it holds now.
  if (::SendMessageW(logPane, WM_GETTEXTLENGTH, 0, 0) == 0) return 2;
  const LRESULT firstVisible = ::SendMessageW(logPane, EM_GETFIRSTVISIBLELINE, 0, 0);
  wchar_t line[512] = {};
  // EM_GETLINE takes the buffer size in its first word.
  line[0] = static_cast<wchar_t>(sizeof line / sizeof line[0] - 1);
  const LRESULT length = ::SendMessageW(logPane, EM_GETLINE, 0, reinterpret_cast<LPARAM>(line));
  line[length] = L'\0';
  std::printf("log pane %ldx%ld, first visible line %ld, line 0: %ls\n", pane.right, pane.bottom,
              static_cast<long>(firstVisible), line);

  const std::wstring expected = widen(argv[2]);
  const bool startsRight = std::wstring(line).rfind(expected, 0) == 0;

  // Without icons of its own a window shows its class's, a blank one. Wine
  // does not pass WM_GETICON on to another process: then the icons can only
  // be seen where the desktop gets them.
  DWORD_PTR smallIcon = 0, bigIcon = 0;
  const bool answered =
      ::SendMessageTimeoutW(frame, WM_GETICON, ICON_SMALL, 0, SMTO_ABORTIFHUNG, 5000, &smallIcon) &&
      ::SendMessageTimeoutW(frame, WM_GETICON, ICON_BIG, 0, SMTO_ABORTIFHUNG, 5000, &bigIcon);
  const bool paneRight = firstVisible == 0 && startsRight;
  if (!answered) {
    std::printf("window icons: not told to another process\n");
    return paneRight ? 4 : 1;
  }
  std::printf("window icons: title bar %s, task bar %s\n", smallIcon ? "set" : "none",
              bigIcon ? "set" : "none");
  return paneRight && smallIcon && bigIcon ? 0 : 1;
}
