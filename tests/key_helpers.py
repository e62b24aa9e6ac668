"""Shared pieces of the key and start-up tests: the program's texts as shown, and test data."""

import program_texts as texts

# ---- the program's texts as the key and start-up tests see them through pipes

BANNER = "".join(line + "\n" for line in texts.BANNER_LINES)
LEVEL_MENU_LINES = texts.LEVEL_MENU_TITLE + "\n" + texts.LEVEL_MENU + "\n"

# ---- test data

QUESTION = "次の文の空欄に入る正しい語を選んでください。\nIch ___ aus Japan.\na) komme\nb) kommst"

JAPANESE = "[\u3040-\u30ff\u4e00-\u9fff]"  # a regex: some kana or kanji
