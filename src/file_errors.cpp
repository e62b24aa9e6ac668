// The words of the files and settings, built from what the file helpers report.
#include "file_errors.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "messages.h"

namespace {

// Turns the facts of a failed file operation, an errno value or an unusable setting into Japanese
// sentences for the player. file_failure_message chooses by the problem: could_not words the
// action that failed, and the helpers beside it add the cause and a remedy, often a shell command.
// A plain system error takes its cause and remedy from error_reason instead. The FileError
// constructor builds the text at the throw, so the thrower must already have filled in the fields
// that its problem's message reads. Nothing here keeps state; the shared sentences are constants.
const char* const MOVE_OR_REMOVE =
    "別の場所へ移すか削除してから、klevarin をもう一度起動してください。";
// Says that the place was not used, so it fits only failures thrown before the contents are read
// or replaced, as check_settings_private does.
const char* const RISK =
    "このままでは、APIキーの送り先などをほかのユーザーに書き換えられるおそれがあるため、"
    "使いませんでした。";
const char* const BASE_URL_SOURCE =
    "OPENAI_BASE_URL は、環境変数または設定ファイル ~/.config/myapp/.env で設定されています。";

// 「設定ファイル「path」を作成できませんでした。」
std::string could_not(const FileFailure& f) {
  // There is no default, so a compiler can warn when a new action has no wording. write_file
  // leaves the switch for the last return, which also serves a value outside the enum.
  switch (f.action) {
    case FileAction::make_settings_folder:
      return "設定フォルダ" + quoted_path(f.path) + "を作成できませんでした。";
    case FileAction::make_folder:
      return "フォルダ" + quoted_path(f.path) + "を作成できませんでした。";
    case FileAction::create_file:
      return "設定ファイル" + quoted_path(f.path) + "を作成できませんでした。";
    case FileAction::read_file:
      return "設定ファイル" + quoted_path(f.path) + "を読み込めませんでした。";
    case FileAction::lock_save:
      return "設定ファイルの保存に使うロックファイル" + quoted_path(f.path) +
             "を使えませんでした。";
    case FileAction::write_file:
      break;
  }
  return "設定ファイル" + quoted_path(f.path) + "に書き込めませんでした。";
}

// The kind of file that the mode names.
const char* file_kind(mode_t mode) {
  // S_IFMT strips the permission bits first: 0100644 becomes 0100000, which is S_IFREG. Without
  // the mask no case would match a mode with permissions set.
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
std::string not_regular_lines(const FileFailure& f) {
  // The mode comes from stat or fstat, which follow links, so behind a link this names the kind of
  // the target and not of the link.
  const std::string kind = file_kind(f.mode);
  if (f.is_link)
    return joined_lines({"設定ファイル" + quoted_path(f.path) +
                             "はシンボリックリンクで、そのリンク先は通常のファイルではなく、" +
                             kind + "です。",
                         "リンクを" + std::string(MOVE_OR_REMOVE)});
  return joined_lines(
      {"設定ファイル" + quoted_path(f.path) + "は通常のファイルではなく、" + kind + "です。",
       MOVE_OR_REMOVE});
}

// A number with its digits in groups of three, as 4,194,304.
std::string grouped(std::uint64_t number) {
  std::string digits = std::to_string(number);
  // Working from the right keeps the remaining positions valid, since an insertion moves only what
  // follows it. 4194304 has 7 digits: a comma goes in at 4 (4194,304), then at 1 (4,194,304), and
  // at 1 the loop stops. Testing for more than 3 keeps 304 from becoming ,304.
  for (std::size_t at = digits.size(); at > 3; at -= 3)
    digits.insert(at - 3, ",");
  return digits;
}

// What to do about a settings file larger than a settings file is.
const char* const REMOVE_LINES =
    "中身を確認して、不要な行を削除してから、klevarin をもう一度起動してください。";

// A file too large to read, or a save that would make it so.
std::string too_large_lines(const FileFailure& f) {
  // Shifting by 20 divides by 1,048,576, so 4194304 gives 4 MiB. The shift rounds down, but the
  // exact byte count stands beside it.
  const std::string bound =
      "上限の " + std::to_string(f.bound >> 20) + " MiB（" + grouped(f.bound) + " バイト）";
  return joined_lines(
      {could_not(f),
       f.action == FileAction::write_file
           ? "保存するとファイルの大きさが " + grouped(f.size) + " バイトになり、" + bound +
                 "を超えます。"
           : "ファイルの大きさが " + grouped(f.size) + " バイトで、" + bound + "を超えています。",
       REMOVE_LINES});
}

std::string place_subject(const FileFailure& f) {
  if (f.place == SettingsPlace::file)
    return "設定ファイル" + quoted_path(f.path);
  if (f.place == SettingsPlace::settings_folder)
    return "設定フォルダ" + quoted_path(f.path);
  return "設定ファイルまでの途中にあるフォルダ" + quoted_path(f.path);
}

std::string owned_by_other_lines(const FileFailure& f) {
  // The player pastes this into a shell, so the name and the path both go through shell_word; a
  // bare space in a path would split it into two arguments.
  const std::string chown = "sudo chown " + shell_word(f.user) + " " + shell_word(f.path);
  // Deleting is offered for the settings file and its folder only. A folder on the way may hold
  // much besides the settings, so there the owner is the one thing to change.
  return joined_lines(
      {place_subject(f) + "の所有者が、ほかのユーザー（uid " + std::to_string(f.owner) +
           "）になっています。",
       RISK,
       f.place == SettingsPlace::folder_on_the_way
           ? "所有者を自分に変えて（" + chown + "）、klevarin をもう一度起動してください。"
           : "中身を確認してから、所有者を自分に変えるか（" + chown +
                 "）、削除して、klevarin をもう一度起動してください。"});
}

std::string writable_by_others_lines(const FileFailure& f) {
  // The settings file and its folder get exact private modes. A folder on the way loses only the
  // write access of others, since they may need to read or pass through it. Where an ACL exists,
  // chmod's group bits set its mask, so these commands also stop writes through named entries.
  const char* mend = f.place == SettingsPlace::file              ? "chmod 600 "
                     : f.place == SettingsPlace::settings_folder ? "chmod 700 "
                                                                 : "chmod go-w ";
  const std::string command = mend + shell_word(f.path);
  // A place of root's the player cannot mend: its owner can, or another HOME avoids it.
  return joined_lines(
      {place_subject(f) + "のアクセス権が、ほかのユーザーも書き込めるものになっています。", RISK,
       f.is_owned_by_user
           ? std::string(f.place == SettingsPlace::folder_on_the_way ? ""
                                                                     : "中身を確認してから、") +
                 "アクセス権を直して（" + command + "）、klevarin をもう一度起動してください。"
           : "所有者（root）にアクセス権を直してもらうか（" + command +
                 "）、環境変数 HOME をほかのユーザーが書き込めないフォルダに変えて、klevarin "
                 "をもう一度起動してください。"});
}

}  // namespace

std::string file_failure_message(const FileFailure& f) {
  switch (f.problem) {
    case FileProblem::system_error:
      return joined_lines({could_not(f), error_reason(f.error_number)});
    case FileProblem::dangling_link:
      // mkdir reports that the name exists while stat finds nothing behind it, so either errno
      // alone would mislead the player.
      return joined_lines({could_not(f),
                           "同じ名前の、リンク先が存在しないシンボリックリンクがあります。",
                           MOVE_OR_REMOVE});
    case FileProblem::not_a_folder:
      return joined_lines({could_not(f),
                           "同じ名前の" + std::string(file_kind(f.mode)) + "があります。",
                           MOVE_OR_REMOVE});
    case FileProblem::not_regular:
      return not_regular_lines(f);
    case FileProblem::owned_by_other:
      return owned_by_other_lines(f);
    case FileProblem::writable_by_others:
      return writable_by_others_lines(f);
    // The promise that the file is unchanged holds because replace_file_atomically checks the
    // write bit before it makes its temporary file.
    case FileProblem::owner_cannot_write:
      return joined_lines(
          {could_not(f), "所有者に書き込みのアクセス権がないため、ファイルは変更していません。",
           "保存するには、chmod u+w でこのファイルへの書き込みを許可してから、klevarin をもう一度"
           "起動してください。"});
    // Also thrown when the lock's name is a symbolic link, and then mode and owner keep their zero
    // defaults. The text therefore quotes neither.
    case FileProblem::lock_not_private:
      return joined_lines(
          {could_not(f), "自分だけが読み書きできる通常のファイルではありません。",
           "このままでは、ほかのユーザーに保存を止められるおそれがあるため、保存しませんでした。",
           MOVE_OR_REMOVE});
    case FileProblem::too_large:
      return too_large_lines(f);
    case FileProblem::too_many_names:
      return joined_lines({could_not(f),
                           "設定の数が、上限の " + grouped(f.bound) + " 個を超えています。",
                           REMOVE_LINES});
    case FileProblem::vanished:
      break;
  }
  // This sentence says by itself that nothing was saved, so could_not is not called and the action
  // has no effect on the text.
  return joined_lines(
      {"設定ファイル" + quoted_path(f.path) +
           "が、読み込んだあとで見つからなくなったため、保存しませんでした。",
       "ほかのアプリが書き換えている途中かもしれません。ファイルを確認してから、klevarin を"
       "もう一度起動してください。"});
}

// The base class is initialized before the member, so the message is built while what_happened is
// still whole; only then is it moved into failure.
FileError::FileError(FileFailure what_happened)
    : std::runtime_error(file_failure_message(what_happened)), failure(std::move(what_happened)) {}

// The results must end in a Japanese full stop and contain neither a colon nor the system's
// English wording. The test checks this for errors 1 to 133, so it binds the shared constants
// returned here too.
std::string error_reason(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM:
      return joined_lines({"アクセスが許可されていません。",
                           "ファイルとフォルダの所有者とアクセス権を確認してください。"});
    // read_file_if_exists treats a missing file as no settings, not as an error, so the wording
    // blames a folder on the way.
    case ENOENT:
      return joined_lines(
          {"途中のフォルダが見つかりません。", "フォルダが消されていないか確認してください。"});
    case ENOTDIR:
      return joined_lines({"パスの途中にフォルダではないファイルがあります。",
                           "そのファイルを" + std::string(MOVE_OR_REMOVE)});
    case EISDIR:
      return joined_lines({"同じ名前のフォルダがあります。", MOVE_OR_REMOVE});
    case ENOSPC:
      return joined_lines({"ディスクの空き容量が足りません。",
                           "空き容量を増やしてから、klevarin をもう一度起動してください。"});
    case EDQUOT:
      return joined_lines({"ディスク使用量の上限に達しています。",
                           "不要なファイルを消してから、klevarin をもう一度起動してください。"});
    // This is the system's limit on file size. The program's own bound is reported as too_large.
    case EFBIG:
      return joined_lines({"ファイルの大きさの上限に達しています。", "上限を確認してください。"});
    case EROFS:
      return joined_lines({"読み取り専用の場所（ファイルシステム）にあるため、書き込めません。",
                           "ホームフォルダが書き込める場所にあるかを確認してください。"});
    // Comes from the kernel, and also from resolve_links when a chain is longer than
    // MAX_LINK_HOPS.
    case ELOOP:
      return joined_lines(
          {"シンボリックリンクが多すぎるか、循環しています。", "リンクを確認してください。"});
    case ENAMETOOLONG:
      return joined_lines(
          {"パス名が長すぎます。", "ホームフォルダとリンクのパスを確認してください。"});
    case EIO:
      return joined_lines(
          {"ディスクの読み書きに失敗しました。", "ディスクの状態を確認してください。"});
    case ENOMEM:
      return OUT_OF_MEMORY;
    case EMFILE:
    case ENFILE:
      return joined_lines({"開いているファイルが多すぎます。", TRY_LATER});
    default:
      break;
  }
  // Only the number and its symbolic name: the system's own wording would be English.
  const char* name = strerrorname_np(error_number);
  return joined_lines({"予期しない理由で失敗しました（エラー番号 " + std::to_string(error_number) +
                           (name != nullptr ? "、" + std::string(name) : "") + "）。",
                       "ファイルとフォルダの状態を確認してください。"});
}

std::string no_home_message() {
  return joined_lines({"ホームフォルダが見つかりませんでした。",
                       "環境変数 HOME にホームフォルダのパスを設定してください。"});
}

std::string base_url_message(BaseUrlProblem problem) {
  switch (problem) {
    case BaseUrlProblem::not_local:
      return joined_lines(
          {"OPENAI_BASE_URL の http:// の URL は、このコンピューター上のサーバーにしか使えません。",
           "http:// ではAPIキーが暗号化されずに送られるため、ほかのサーバーには https:// の URL を"
           "指定してください。",
           "このコンピューター上のサーバーなら、ホスト名には localhost、[::1]、または 127.0.0.1 の"
           "ように 127 で始まる 4 つの数（前に 0 を付けない）で書いたアドレスを指定してください。",
           BASE_URL_SOURCE});
    case BaseUrlProblem::query_or_fragment:
      return joined_lines(
          {"OPENAI_BASE_URL の値に「?」や「#」（クエリやフラグメント）は使えません。",
           "https://api.openai.com/v1 のように、パスまでの URL を指定してください。",
           BASE_URL_SOURCE});
    // Any problem without a case of its own gets the general text below, so a new one still yields
    // a usable message.
    default:
      break;
  }
  return joined_lines(
      {"OPENAI_BASE_URL の値は URL として使えません。",
       "https://api.openai.com/v1 のように、https:// で始まる URL を指定してください。",
       BASE_URL_SOURCE});
}

// Quotes the setting's name but not its value, so a secret such as an API key does not end up in
// the message.
std::string value_with_line_break_message(std::string_view name) {
  return joined_lines({"設定「" + shown_line(name) +
                           "」の値に改行が含まれているため、設定ファイルに保存できませんでした。",
                       "改行のない値を選んでください。"});
}
