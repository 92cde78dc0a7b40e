#!/usr/bin/python3
"""Holds every #include of the station's rooms to the arrows their build files
draw.

Each room is a folder with a CMakeLists.txt that makes one library named as
the folder and says, in target_link_libraries, which rooms it may use. A
source of a room may include headers of its own room and of every room it
reaches through those arrows; a room's tests (*_test.cpp) may also include
what the test support reaches. Anything else is a wrong-way include, and the
check names the file, the line and the arrow it lacks. The README's list of
arrows ("ROOM -> ROOM, ROOM") must be the build files' own.

    scripts/check_rooms.py            check the tree; exit 1 on a wrong-way include
"""

import pathlib
import re
import sys

SOURCE = pathlib.Path(__file__).resolve().parent.parent
TEST_SUPPORT = "test_support"
# Names in target_link_libraries that are no room of ours.
NOT_ROOMS = {"PUBLIC", "PRIVATE", "INTERFACE", "ws2_32"}

LINK = re.compile(r"target_link_libraries\(\s*(\w+)\s+([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def rooms():
    """Each room's direct arrows, from its CMakeLists.txt."""
    arrows = {}
    for build in sorted(SOURCE.glob("*/CMakeLists.txt")):
        room = build.parent.name
        text = re.sub(r"#.*", "", build.read_text())
        if not re.search(r"add_library\(\s*%s\b" % re.escape(room), text):
            continue
        used = set()
        for target, names in LINK.findall(text):
            if target == room:
                used |= {n for n in names.split() if n not in NOT_ROOMS}
        arrows[room] = used
    return arrows


def reach(arrows, room):
    seen = {room}
    todo = [room]
    while todo:
        for used in arrows.get(todo.pop(), ()):
            if used not in seen:
                seen.add(used)
                todo.append(used)
    return seen


def readme_arrows():
    """The arrows as the README lists them."""
    listed = {}
    for line in (SOURCE / "README.md").read_text().splitlines():
        m = re.fullmatch(r"(\w+) +-> (.*)", line)
        if m:
            used = m.group(2).strip()
            listed[m.group(1)] = set() if used == "(nothing)" else {u.strip() for u in used.split(",")}
    return listed


def main():
    arrows = rooms()
    if readme_arrows() != arrows:
        print("README.md: its list of the rooms' arrows is not the build files' own:")
        listed = readme_arrows()
        for room in sorted(arrows.keys() | listed.keys()):
            if listed.get(room) != arrows.get(room):
                print("  %s: README %s, CMakeLists.txt %s" %
                      (room, sorted(listed.get(room, [])), sorted(arrows.get(room, []))))
        return 1
    for room, used in arrows.items():
        unknown = used - arrows.keys()
        if unknown:
            print("%s/CMakeLists.txt: links what is no room: %s" % (room, ", ".join(sorted(unknown))))
            return 1
    wrong = []
    for room in sorted(arrows):
        allowed = reach(arrows, room)
        for path in sorted((SOURCE / room).iterdir()):
            if path.suffix not in (".h", ".cpp"):
                continue
            may = allowed
            if path.name.endswith("_test.cpp"):
                may = allowed | reach(arrows, TEST_SUPPORT)
            text = path.read_text(encoding="latin-1")
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                if target in arrows and target not in may:
                    line = text.count("\n", 0, match.start()) + 1
                    wrong.append("%s/%s:%d: includes %s/, but %s does not link %s" %
                                 (room, path.name, line, target, room, target))
    for w in wrong:
        print(w)
    if wrong:
        print("%d wrong-way include(s): add the arrow to the room's CMakeLists.txt, "
              "or move the code to the room it belongs in" % len(wrong))
        return 1
    print("rooms: %d rooms, every include along an arrow" % len(arrows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
