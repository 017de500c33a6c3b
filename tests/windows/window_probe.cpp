// Looks into the running window from outside, as the operator sees it: finds
// the top-level window by its title, then its multi-line log pane, and tells
// whether the pane's first line is in view and what it says, and whether the
// window has its own icon for the title bar and the task bar.
//   window_probe "WINDOW TITLE" "TEXT THE FIRST LINE STARTS WITH"
// Exit 0: the first line is in view and starts with the text, and both icons
// are set; 1: any of that is not so; 2: the pane is still empty; 3: no such
// window or pane (yet).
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
  if (!frame) return 3;
  ::EnumChildWindows(frame, find_multiline_edit, 0);
  if (!logPane) return 3;

  if (::GetWindowTextLengthW(logPane) == 0) return 2;
  const LRESULT firstVisible = ::SendMessageW(logPane, EM_GETFIRSTVISIBLELINE, 0, 0);
  wchar_t line[512] = {};
  // EM_GETLINE takes the buffer size in its first word.
  line[0] = static_cast<wchar_t>(sizeof line / sizeof line[0] - 1);
  const LRESULT length = ::SendMessageW(logPane, EM_GETLINE, 0, reinterpret_cast<LPARAM>(line));
  line[length] = L'\0';
  RECT pane{};
  ::GetClientRect(logPane, &pane);
  std::printf("log pane %ldx%ld, first visible line %ld, line 0: %ls\n", pane.right, pane.bottom,
              static_cast<long>(firstVisible), line);

  const std::wstring expected = widen(argv[2]);
  const bool startsRight = std::wstring(line).rfind(expected, 0) == 0;

  // Without icons of its own a window shows its class's, a blank one.
  const bool smallIcon = ::SendMessageW(frame, WM_GETICON, ICON_SMALL, 0) != 0;
  const bool bigIcon = ::SendMessageW(frame, WM_GETICON, ICON_BIG, 0) != 0;
  std::printf("window icons: title bar %s, task bar %s\n", smallIcon ? "set" : "none",
              bigIcon ? "set" : "none");
  return firstVisible == 0 && startsRight && smallIcon && bigIcon ? 0 : 1;
}
