// The Japanese error texts of the file-system helpers.
#include "file_errors.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <stdexcept>

[[noreturn]] void throw_file_error_because(const FailedAction& action, const std::string& path,
                                           const std::string& reason) {
  throw std::runtime_error(std::string(action.subject) + "「" + path + "」" + action.verb + "\n" + reason);
}

[[noreturn]] void throw_file_error(const FailedAction& action, const std::string& path,
                                   int error_number) {
  throw_file_error_because(action, path, error_reason(error_number));
}

const char* file_kind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "ファイル";
    case S_IFDIR:
      return "フォルダ";
    case S_IFIFO:
      return "名前付きパイプ（FIFO）";
    case S_IFCHR:
      return "キャラクタデバイス";
    case S_IFBLK:
      return "ブロックデバイス";
    case S_IFSOCK:
      return "ソケット";
    default:
      return "特殊なファイル";
  }
}

// Reading a FIFO would block for ever and a device such as /dev/zero never ends, and replacing
// either would put a file where the system expects something else: only regular files are used.
[[noreturn]] void fail_not_regular(const std::string& path, mode_t mode) {
  struct stat link_info;
  bool is_link = lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode);
  std::string message = "設定ファイル「" + path + "」";
  if (is_link) {
    message += "はシンボリックリンクで、そのリンク先は通常のファイルではなく、";
    message += file_kind(mode);
    message += "です。\nリンクを";
  } else {
    message += "は通常のファイルではなく、";
    message += file_kind(mode);
    message += "です。\n";
  }
  throw std::runtime_error(message + MOVE_OR_REMOVE);
}

std::string error_reason(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM:
      return "アクセスが許可されていません。\nファイルとフォルダの所有者とアクセス権を確認して"
             "ください。";
    case ENOENT:
      return "途中のフォルダが見つかりません。\nフォルダが消されていないか確認してください。";
    case ENOTDIR:
      return "パスの途中にフォルダではないファイルがあります。\nそのファイルを" +
             std::string(MOVE_OR_REMOVE);
    case EISDIR:
      return "同じ名前のフォルダがあります。\n" + std::string(MOVE_OR_REMOVE);
    case ENOSPC:
      return "ディスクの空き容量が足りません。\n空き容量を増やしてから、klevarin をもう一度起動して"
             "ください。";
    case EDQUOT:
      return "ディスク使用量の上限に達しています。\n不要なファイルを消してから、klevarin を"
             "もう一度起動してください。";
    case EFBIG:
      return "ファイルの大きさの上限に達しています。\n上限を確認してください。";
    case EROFS:
      return "読み取り専用の場所（ファイルシステム）にあるため、書き込めません。\n"
             "ホームフォルダが書き込める場所にあるかを確認してください。";
    case ELOOP:
      return "シンボリックリンクが多すぎるか、循環しています。\nリンクを確認してください。";
    case ENAMETOOLONG:
      return "パス名が長すぎます。\nホームフォルダとリンクのパスを確認してください。";
    case EIO:
      return "ディスクの読み書きに失敗しました。\nディスクの状態を確認してください。";
    case ENOMEM:
      return "メモリが足りません。\nほかのアプリを閉じるなどしてメモリを空けてから、klevarin を"
             "もう一度起動してください。";
    case EMFILE:
    case ENFILE:
      return "開いているファイルが多すぎます。\n"
             "しばらくしてから klevarin をもう一度起動してください。";
    default: {
      // Only the number and its symbolic name: the system's own wording would be English.
      std::string reason =
          "予期しない理由で失敗しました（エラー番号 " + std::to_string(error_number);
      if (const char* name = strerrorname_np(error_number)) {
        reason += "、";
        reason += name;
      }
      return reason + "）。\nファイルとフォルダの状態を確認してください。";
    }
  }
}
