#!/usr/bin/env python3
"""Makes the Zabbix 7.0 templates from the 6.0 ones.

    tools/gen_templates.py            # writes templates/NAME-7.0.yaml for each 6.0 file
    tools/gen_templates.py --check    # fails when a committed 7.0 file is not what it makes

The 6.0 files (templates/kestrin.yaml, templates/kestrin-discovery.yaml) are
the ones edited by hand; their 7.0 copies are made from them by the changes
that Zabbix's own import converters make from 6.0 to 7.0 (6.0 to 6.2: the
groups become template groups; 6.2 to 6.4: no export date, widget types by
their new names; 6.4 to 7.0: widgets on a grid three times as fine, each
graph widget with a reference), with one change of our own: the discovery
rules disable lost resources at once (DISABLE_IMMEDIATELY), where an
imported 6.0 file gets "never". A name dropped from kestrin's list then
stops its items, and so its no-data triggers, as soon as the server marks
it lost, instead of keeping problems open for the week until the items are
deleted; a name still in the list is never lost, so never disabled, and the
server enables what it disabled when the name is discovered again. The
delete period (the rules' lifetime) stays as the 6.0 file has it.

Anything in a 6.0 file that those converters would change in a way not
written here (calculated items, plain-text widgets, host prototypes, ...)
stops the generator with a message, rather than giving a 7.0 file that
differs from what the frontend would make of the 6.0 one.

The files are read and written as the subset of YAML that Zabbix exports
(block mappings and sequences, two blanks a level, one-line scalars and
literal blocks); scalars are kept as written, so a file made again is the
same byte for byte. Standard library only.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEMPLATES = os.path.join(ROOT, "templates")
SOURCES = ["kestrin.yaml", "kestrin-discovery.yaml"]
VERSION = "7.0"

LOST_RESOURCES = (
    "Lost resources on Zabbix 7.0 (this file): the discovery rules disable a lost name's items "
    "at once (\"Disable lost resources\": immediately), so their no-data triggers stop as soon "
    "as kestrin leaves the name out of its list, instead of keeping problems open until the "
    "items go; a name still in the list is never lost, so never disabled, and a name that comes "
    "back is enabled again by the server. They delete lost items after the same \"Keep lost "
    "resources period\" as the 6.0 file. The 6.0 file carries only that delete period: 6.0 has "
    "no disabling.")

WIDGET_TYPES = {"CLOCK": "clock", "GRAPH_CLASSIC": "graph", "GRAPH_PROTOTYPE": "graphprototype",
                "ITEM": "item", "URL": "url"}


class TemplateError(Exception):
    pass


# -- the YAML subset ----------------------------------------------------------
class Block:
    """A scalar as written: its text after "key: ", and for a literal block
    ("|") its lines, each without the indentation of the key."""

    def __init__(self, raw, lines=()):
        self.raw = raw
        self.lines = list(lines)


def parse(text, where):
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    rows = []
    for n, line in enumerate(lines, 1):
        if "\t" in line[:len(line) - len(line.lstrip())]:
            raise TemplateError(f"{where}:{n}: a tab in the indentation")
        rows.append([len(line) - len(line.lstrip(" ")), line.strip(" "), n])
    node, i = _parse_block(rows, 0, 0, where)
    if i != len(rows):
        raise TemplateError(f"{where}:{rows[i][2]}: unexpected indentation")
    return node


def _parse_block(rows, i, indent, where):
    if rows[i][1].startswith("- "):
        return _parse_seq(rows, i, indent, where)
    return _parse_map(rows, i, indent, where)


def _parse_map(rows, i, indent, where):
    out = []
    while i < len(rows) and rows[i][0] == indent and not rows[i][1].startswith("- "):
        _, text, n = rows[i]
        # A key is kept as written: Zabbix quotes those YAML would read as
        # something else ('y').
        m = re.fullmatch(r"('?[A-Za-z_][A-Za-z0-9_]*'?):(?: (.*))?", text)
        if m is None or m.group(1).count("'") == 1:
            raise TemplateError(f"{where}:{n}: not a key: {text!r}")
        key, rest = m.group(1), m.group(2)
        i += 1
        if rest is None:
            if i >= len(rows) or rows[i][0] <= indent:
                raise TemplateError(f"{where}:{n}: {key} has no value")
            value, i = _parse_block(rows, i, rows[i][0], where)
        elif rest in ("|", "|-"):
            body = []
            while i < len(rows) and (rows[i][1] == "" or rows[i][0] > indent):
                body.append("" if rows[i][1] == "" else " " * (rows[i][0] - indent) + rows[i][1])
                i += 1
            value = Block(rest, body)
        else:
            _check_scalar(rest, where, n)
            value = Block(rest)
        out.append([key, value])
    return out, i


def _parse_seq(rows, i, indent, where):
    out = []
    while i < len(rows) and rows[i][0] == indent and rows[i][1].startswith("- "):
        _, text, n = rows[i]
        item = text[2:]
        if re.match(r"'?[A-Za-z_][A-Za-z0-9_]*'?:( |$)", item):
            # "- key: value" opens a mapping whose keys stand two further in.
            rows[i] = [indent + 2, item, n]
            value, i = _parse_map(rows, i, indent + 2, where)
        else:
            _check_scalar(item, where, n)
            value, i = Block(item), i + 1
        out.append(value)
    return ("seq", out), i


def _check_scalar(raw, where, n):
    if raw[:1] == "'" and (len(raw) < 2 or raw[-1] != "'" or raw[1:-1].replace("''", "").count("'")):
        raise TemplateError(f"{where}:{n}: a quoted scalar that goes on past its line")
    if raw[:1] in ('"', ">", "&", "*", "!", "{", "["):
        raise TemplateError(f"{where}:{n}: a scalar of a form this generator does not read")


def emit(node, indent=0):
    out = []
    if isinstance(node, tuple):
        for item in node[1]:
            if isinstance(item, Block):
                out.append(" " * indent + "- " + item.raw)
            else:
                sub = emit(item, indent + 2)
                sub[0] = " " * indent + "- " + sub[0][indent + 2:]
                out += sub
        return out
    for key, value in node:
        if isinstance(value, Block):
            out.append(f"{' ' * indent}{key}: {value.raw}")
            out += [(" " * indent + line) if line else "" for line in value.lines]
        else:
            out.append(f"{' ' * indent}{key}:")
            out += emit(value, indent + 2)
    return out


def dump(node):
    return "\n".join(emit(node)) + "\n"


# -- reading and changing mappings --------------------------------------------
def _is(written, key):
    return written in (key, f"'{key}'")


def get(mapping, key):
    for k, v in mapping:
        if _is(k, key):
            return v
    return None


def text_of(mapping, key):
    """A scalar's value, unquoted; None when the key is not there."""
    value = get(mapping, key)
    if value is None:
        return None
    if not isinstance(value, Block) or value.lines:
        raise TemplateError(f"{key}: not a one-line scalar")
    raw = value.raw
    if raw.startswith("'"):
        return raw[1:-1].replace("''", "'")
    return raw


def items_of(mapping, key):
    value = get(mapping, key)
    if value is None:
        return []
    if not isinstance(value, tuple):
        raise TemplateError(f"{key}: not a list")
    return value[1]


def put(mapping, key, value, after=()):
    """Sets `key`: in its place when there, else after the first of `after`
    that is there, else at the end."""
    for pair in mapping:
        if _is(pair[0], key):
            pair[1] = value
            return
    for a in after:
        for n, (k, _) in enumerate(mapping):
            if _is(k, a):
                mapping.insert(n + 1, [key, value])
                return
    mapping.append([key, value])


def drop(mapping, key):
    mapping[:] = [pair for pair in mapping if not _is(pair[0], key)]


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


def rename(mapping, old, new):
    for pair in mapping:
        if _is(pair[0], old):
            pair[0] = new


# -- 6.0 to 7.0 -----------------------------------------------------------------
def convert(tree, where):
    export = get(tree, "zabbix_export")
    if export is None or text_of(export, "version") != "6.0":
        raise TemplateError(f"{where}: not a Zabbix 6.0 export")
    for unknown in ("hosts", "maps", "media_types", "host_groups", "template_groups"):
        if get(export, unknown) is not None:
            raise TemplateError(f"{where}: {unknown} are not converted here")
    put(export, "version", Block(quoted(VERSION)))
    drop(export, "date")
    rename(export, "groups", "template_groups")
    for template in items_of(export, "templates"):
        name = text_of(template, "template")
        for item in items_of(template, "items"):
            convert_item(item, f"{where}: item {text_of(item, 'key')}")
        rules = items_of(template, "discovery_rules")
        for rule in rules:
            convert_rule(rule, f"{where}: discovery rule {text_of(rule, 'key')}")
        for dashboard in items_of(template, "dashboards"):
            convert_dashboard(dashboard, f"{where}: dashboard {text_of(dashboard, 'name')}")
        if rules:
            describe_lost_resources(template, f"{where}: template {name}")
    for trigger in items_of(export, "triggers"):
        convert_trigger(trigger, f"{where}: trigger {text_of(trigger, 'name')}")
    return tree


def convert_item(item, where, prototype=False):
    kind = text_of(item, "type")
    if kind is None:
        raise TemplateError(f"{where}: no type (the default changed after 6.0: write it)")
    if kind == "CALCULATED":
        raise TemplateError(f"{where}: calculated items' formulas are not converted here")
    if kind not in ("HTTP_AGENT", "SCRIPT"):
        drop(item, "timeout")
    for step in items_of(item, "preprocessing"):
        if text_of(step, "type") == "CHECK_NOT_SUPPORTED":
            raise TemplateError(f"{where}: CHECK_NOT_SUPPORTED steps are not converted here")
    if prototype:
        drop(item, "inventory_link")
    elif get(item, "history") is None:
        # 7.0's default is 31d; 6.0's was what an item without one keeps.
        put(item, "history", Block("90d"), after=("delay", "key"))
    for trigger in items_of(item, "triggers") + items_of(item, "trigger_prototypes"):
        convert_trigger(trigger, f"{where}: trigger {text_of(trigger, 'name')}")


def convert_rule(rule, where):
    if text_of(rule, "type") is None:
        raise TemplateError(f"{where}: no type (the default changed after 6.0: write it)")
    if text_of(rule, "type") not in ("HTTP_AGENT", "SCRIPT"):
        drop(rule, "timeout")
    if get(rule, "host_prototypes") is not None:
        raise TemplateError(f"{where}: host prototypes are not converted here")
    lifetime = text_of(rule, "lifetime")
    if lifetime is None:
        lifetime = "30d"  # 6.0's default
        put(rule, "lifetime", Block(lifetime), after=("allowed_hosts", "delay", "key"))
    if lifetime.startswith("{"):
        raise TemplateError(f"{where}: a lifetime from a macro is not converted here")
    if re.fullmatch(r"0[smhdw]?", lifetime):
        put(rule, "lifetime_type", Block("DELETE_IMMEDIATELY"), after=("lifetime",))
    else:
        put(rule, "enabled_lifetime_type", Block("DISABLE_IMMEDIATELY"), after=("lifetime",))
    for prototype in items_of(rule, "item_prototypes"):
        convert_item(prototype, f"{where}: item prototype {text_of(prototype, 'key')}", True)
    for trigger in items_of(rule, "trigger_prototypes"):
        convert_trigger(trigger, f"{where}: trigger prototype {text_of(trigger, 'name')}")


def convert_trigger(trigger, where):
    # 7.0 reads backslashes in quoted function parameters as escapes; 6.0
    # took them as they were.
    for key in ("expression", "recovery_expression", "event_name"):
        value = text_of(trigger, key)
        if value is not None and "\\" in value:
            raise TemplateError(f"{where}: a backslash in {key} is not converted here")
    for dependency in items_of(trigger, "dependencies"):
        convert_trigger(dependency, where)


def convert_dashboard(dashboard, where):
    reference = "AAAAA"
    for page in items_of(dashboard, "pages"):
        for widget in items_of(page, "widgets"):
            kind = text_of(widget, "type")
            if kind not in WIDGET_TYPES:
                raise TemplateError(f"{where}: {kind} widgets are not converted here")
            kind = WIDGET_TYPES[kind]
            put(widget, "type", Block(kind))
            x = text_of(widget, "x")
            if x is not None and x.isdigit():
                put(widget, "x", Block(quoted(str(int(x) * 3))))
            width = text_of(widget, "width")
            if width is None:
                put(widget, "width", Block(quoted("3")), after=("y", "x", "name", "type"))
            elif width.isdigit():
                put(widget, "width", Block(quoted(str(int(width) * 3))))
            fields = items_of(widget, "fields")
            for field in fields:
                name = text_of(field, "name")
                name = re.sub(r"^([a-z]+)\.([a-z_]+)\.(\d+)\.(\d+)$", r"\1.\3.\2.\4", name)
                name = re.sub(r"^([a-z]+)\.([a-z_]+)\.(\d+)$", r"\1.\3.\2", name)
                put(field, "name", Block(name))
            if kind in ("graph", "graphprototype"):
                if get(widget, "fields") is None:
                    put(widget, "fields", ("seq", []))
                fields = items_of(widget, "fields")
                fields.append([["type", Block("STRING")], ["name", Block("reference")],
                               ["value", Block(reference)]])
                reference = _next_reference(reference)
            fields.sort(key=lambda f: _natural(text_of(f, "name")))


def _next_reference(ref):
    """PHP's ++ on an upper-case string: AAAAA, AAAAB, ..., AAAAZ, AAABA."""
    letters = list(ref)
    i = len(letters) - 1
    while i >= 0:
        if letters[i] != "Z":
            letters[i] = chr(ord(letters[i]) + 1)
            return "".join(letters)
        letters[i] = "A"
        i -= 1
    return "A" + "".join(letters)


def _natural(name):
    """strnatcasecmp's order, by which 7.0 sorts a widget's fields."""
    return [(0, int(part), "") if part.isdigit() else (1, 0, part.lower())
            for part in re.findall(r"\d+|\D+", name)]


def describe_lost_resources(template, where):
    description = get(template, "description")
    if not isinstance(description, Block) or description.raw != "|":
        raise TemplateError(f"{where}: the description is not a literal block")
    description.lines += ["", "  " + LOST_RESOURCES]


# -- files ----------------------------------------------------------------------
def target_name(source):
    stem, ext = os.path.splitext(source)
    return f"{stem}-{VERSION}{ext}"


def made(source_path):
    with open(source_path, encoding="utf-8") as f:
        text = f.read()
    where = os.path.relpath(source_path, ROOT)
    if dump(parse(text, where)) != text:
        raise TemplateError(f"{where}: read and written again it is not the same: "
                            "it holds YAML of a form this generator does not keep")
    return dump(convert(parse(text, where), where))


def main(args):
    check = args == ["--check"]
    if args and not check:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    stale = []
    for source in SOURCES:
        try:
            text = made(os.path.join(TEMPLATES, source))
        except TemplateError as e:
            print(f"gen_templates: {e}", file=sys.stderr)
            return 1
        target = os.path.join(TEMPLATES, target_name(source))
        if check:
            try:
                with open(target, encoding="utf-8") as f:
                    same = f.read() == text
            except FileNotFoundError:
                same = False
            if not same:
                stale.append(os.path.relpath(target, ROOT))
        else:
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
    if stale:
        print(f"{', '.join(stale)}: not what tools/gen_templates.py makes from the 6.0 files; "
              "run tools/gen_templates.py and commit the result", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
