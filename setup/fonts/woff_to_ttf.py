#!/usr/bin/python3
"""Converts one static instance of the wizard's font family from WOFF/WOFF2
to TrueType and names it plainly as "Outfit" with the given style, so that
Fontconfig finds both files under the one family name.

    woff_to_ttf.py INPUT.woff2 OUTPUT.ttf Regular|SemiBold
"""
import sys

from fontTools.ttLib import TTFont

def main():
    source, target, style = sys.argv[1:4]
    family = "Outfit"
    font = TTFont(source, recalcTimestamp=False)
    font.flavor = None
    names = font["name"]
    # Drop the family names of the variable font this instance was cut from.
    for name_id in (1, 2, 3, 4, 6, 16, 17):
        names.removeNames(nameID=name_id)
    postscript = f"{family}-{style}"
    for name_id, value in ((1, family), (2, style), (3, postscript), (4, f"{family} {style}"), (6, postscript)):
        names.setName(value, name_id, 3, 1, 0x409)
    font.save(target)

if __name__ == "__main__":
    main()
