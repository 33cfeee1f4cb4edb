#!/usr/bin/python3
"""What independent readers see in a DBF table and its production index, for the write-and-verify tests.

  oracle_tables.py values TABLE CODEC            every record as python3-dbfread parses it
  oracle_tables.py xbase TABLE CODEC             every record as Perl XBase (libdbd-xbase-perl) reads it
  oracle_tables.py tags TABLE INDEX CODEC       the tags of INDEX, read from its headers
  oracle_tables.py expect TABLE INDEX CODEC PROFILE
                                                 every tag of INDEX, read from its headers, and the order its
                                                 entries must have, computed from the records dbfread reads

Output is UTF-8 text, one item per line, fields separated by tabs:

  table  <records in the header>  <records the file holds>  <header length>  <record length>
  field  <name>  <type letter>  <length>  <decimals>  <descriptor flags>  <read: 1, or 0 when this reader cannot>
  r      <"D" for a deleted record, else blank>  <value>...          one per record, in file order
  tag    <name>  <key type>  <key length>  <asc|desc>  <unique 1|0>  <index kind cdx|mdx>  <key>  <for>
  k      <record number>  <key>  <"D" when the record is deleted>    the tag's entries in the tag's order
  u      <key>  <record numbers holding it, comma-separated>          a unique tag: one line per key value
  x      <why>                                                        a tag whose keys the fields cannot give

Values: "\\N" for a NULL (Visual FoxPro null flag), "" for a blank field; texts without trailing blanks
(V fields exactly as long as stored); numbers with the field's decimals; dates YYYYMMDD; date-times
"YYYY-MM-DD HH:MM:SS.mmm"; logicals T or F; binary bytes in lower-case hex; memo texts complete. Backslash,
tab, CR and LF are written \\\\, \\t, \\r and \\n.

Keys: texts start with '"' (decoded, without trailing blanks or zero bytes); numbers, dates (Julian day
number) and date-times (Julian day and fraction) start with '#'.

PROFILE names the rules of the program that wrote the index: "bytes" (byte order, DTOS of an empty date is
blanks), "pt850" (the collation and UPPER of code page PT850, from collation_pt850.csv beside this script's
fixtures; given as pt850:PATH), "tdbf" (TDbf's order for language driver 0x58 and its DTOS of an empty date).
Any failure ends the script with a message on stderr and exit status 1.
"""
import datetime
import decimal
import struct
import subprocess
import sys

from dbfread import DBF
from dbfread.field_parser import FieldParser
from dbfread.memo import open_memofile, BinaryMemo

D = decimal.Decimal


class Parser(FieldParser):
    """dbfread's field parser; Visual FoxPro varbinary (Q) fields, which it does not know, come back as bytes."""

    def parseQ(self, field, data):
        return data


def esc(text):
    if '\\' not in text and text.isprintable():
        return text
    return text.replace('\\', '\\\\').replace('\t', '\\t').replace('\r', '\\r').replace('\n', '\\n')


class Uncomputable(Exception):
    """A key that the table's own fields cannot give."""


def fail(message):
    sys.stderr.write(message + '\n')
    sys.exit(1)


# ---------------------------------------------------------------------------------------------------------
# Records

class Table:
    """The header, fields and raw records of a table file, read by record count from the header."""

    def __init__(self, path, codec):
        self.path = path
        self.codec = codec
        self.dbf = DBF(path, encoding=codec, char_decode_errors='strict', ignore_missing_memofile=True,
                       load=False, parserclass=Parser)
        with open(path, 'rb') as f:
            self.raw = f.read()
        h = self.dbf.header
        self.count, self.headerlen, self.reclen = h.numrecords, h.headerlen, h.recordlen
        body = len(self.raw) - self.headerlen
        self.held = max(body, 0) // self.reclen if self.reclen else 0
        self.version = self.raw[0]
        self.vfp = self.version in (0x30, 0x31, 0x32)
        self.fields = []  # (dbfread field, offset in the record, descriptor flags)
        pos = 1
        for i, field in enumerate(self.dbf.fields):
            flags = self.raw[32 + 32 * i + 18] if self.vfp else 0
            self.fields.append((field, pos, flags))
            pos += field.length
        # Visual FoxPro null and length bits, handed out in field order.
        self.nullbit, self.lenbit, self.flagsfield = {}, {}, None
        bit = 0
        for field, pos, flags in self.fields:
            if field.type == '0':
                self.flagsfield = (pos, field.length)
                continue
            if not self.vfp:
                continue
            if field.type in 'VQ':
                self.lenbit[field.name] = bit
                bit += 1
            if flags & 0x02:
                self.nullbit[field.name] = bit
                bit += 1
        self.smt = self.version == 0xE5  # HiPer-Six memo references, which dbfread does not read
        memo = None
        if self.dbf.memofilename and not self.smt:
            memo = open_memofile(self.dbf.memofilename, self.version)
        self.parser = Parser(self.dbf, memo)

    def columns(self):
        return [(f, pos, flags) for f, pos, flags in self.fields if f.type != '0']

    def record(self, n):
        start = self.headerlen + n * self.reclen
        return self.raw[start:start + self.reclen]

    def bit(self, rec, number):
        if number is None or self.flagsfield is None:
            return False
        pos, length = self.flagsfield
        return bool(rec[pos + number // 8] >> (number % 8) & 1) if number // 8 < length else False


def number_text(value, decimals):
    if decimals:
        return format(D(repr(value)) if isinstance(value, float) else D(value), '.%df' % decimals)
    return str(int(value))


def stamp_text(value):
    return value.strftime('%Y-%m-%d %H:%M:%S.') + '%03d' % (value.microsecond // 1000)


def canonical(table, field, data, value):
    """The text of a value that dbfread parsed from the field's bytes."""
    t = field.type
    if t in 'CV':
        return esc(value.rstrip(' \0') if t == 'C' else value)
    if t == 'Q':
        return data.hex()
    if t in 'MGBW' and not (t == 'B' and table.vfp):
        if value is None:
            return ''
        if isinstance(value, BinaryMemo):
            return bytes(value).hex()
        return esc(value)
    if value is None:
        return ''
    if t in 'NF':
        return number_text(value, field.decimal_count)
    if t == 'B':
        return format(value, '.%df' % field.decimal_count)
    if t == 'Y':
        return format(value, '.4f')
    if t in 'I+':
        return str(value)
    if t == 'D':
        return value.strftime('%Y%m%d')
    if t in 'T@':
        return stamp_text(value)
    if t == 'L':
        return 'T' if value else 'F'
    fail('%s: field %s of type %s has no text form here' % (table.path, field.name, t))


def field_reader(table, field, pos):
    """A function that gives the text of the field from a record's bytes."""
    end = pos + field.length
    nullbit, lenbit = table.nullbit.get(field.name), table.lenbit.get(field.name)
    parse, bit = table.parser.parse, table.bit

    def read(rec):
        data = rec[pos:end]
        if nullbit is not None and bit(rec, nullbit):
            return '\\N'
        if lenbit is not None and bit(rec, lenbit):
            data = data[:data[-1]]
        try:
            value = parse(field, data)
        except (ValueError, UnicodeDecodeError) as e:
            fail('%s: field %s holds %r: %s' % (table.path, field.name, data, e))
        return canonical(table, field, data, value)
    return read


def header_lines(table, readable):
    out = ['table\t%d\t%d\t%d\t%d' % (table.count, table.held, table.headerlen, table.reclen)]
    for field, pos, flags in table.columns():
        out.append('field\t%s\t%s\t%d\t%d\t%d\t%d' % (field.name, field.type, field.length, field.decimal_count,
                                                      flags, 1 if readable(field) else 0))
    return out


def dump_values(path, codec):
    table = Table(path, codec)
    readable = lambda f: not (table.smt and f.type == 'M')
    out = header_lines(table, readable)
    readers = [field_reader(table, f, pos) if readable(f) else None for f, pos, flags in table.columns()]
    for n in range(min(table.count, table.held)):
        rec = table.record(n)
        values = ['D' if rec[0] == 0x2A else ' ']
        values += [read(rec) if read else '' for read in readers]
        out.append('r\t' + '\t'.join(values))
    return out


# Perl XBase: its reading of the fields it reads right. It ignores Visual FoxPro null flags, reads I fields
# unsigned, knows no V, Q, T or Y fields, and cannot read HiPer-Six memo references.
PERL = r'''
use XBase;
my $t = new XBase($ARGV[0]) or die XBase->errstr;
for my $i (0 .. $t->last_record) {
    my ($del, @v) = $t->get_record($i);
    die "record $i: " . $t->errstr unless defined $del;
    print join("\t", ($del ? "D" : " "), map { defined $_ ? unpack("H*", $_) : "-" } @v), "\n";
}
'''


def dump_xbase(path, codec):
    table = Table(path, codec)

    def readable(f):
        if table.vfp and table.nullbit.get(f.name) is not None:
            return False
        if f.type == 'M':
            return not table.smt
        return f.type in 'CNFDL' or (table.vfp and f.type in 'IB')

    run = subprocess.run(['perl', '-e', PERL, path], capture_output=True)
    if run.returncode != 0:
        fail('Perl XBase failed on %s (status %d): %s' % (path, run.returncode, run.stderr.decode('latin-1')))
    if run.stderr.strip():
        fail('Perl XBase wrote to stderr on %s: %s' % (path, run.stderr.decode('latin-1')))
    names = [f.name for f in table.dbf.fields]
    out = header_lines(table, readable)
    columns = [(1 + names.index(f.name), f) if readable(f) else None for f, pos, flags in table.columns()]
    for line in run.stdout.decode('ascii').splitlines():
        parts = line.split('\t')
        if len(parts) != len(names) + 1:
            fail('Perl XBase printed an unexpected line for %s: %r' % (path, line[:200]))
        values = ['D' if parts[0] == 'D' else ' ']
        for column in columns:
            if column is None:
                values.append('')
                continue
            raw = parts[column[0]]
            values.append(xbase_text(table, column[1], b'' if raw == '-' else bytes.fromhex(raw)))
        out.append('r\t' + '\t'.join(values))
    return out


def xbase_text(table, field, data):
    t = field.type
    if t in 'CM':
        return esc(data.decode(table.codec).rstrip(' \0') if t == 'C' else data.decode(table.codec))
    text = data.decode('ascii').strip()
    if text == '':
        return ''
    if t in 'NF':
        return number_text(D(text), field.decimal_count)
    if t == 'I':
        n = int(text)
        return str(n - (1 << 32) if n >= 1 << 31 else n)  # read as unsigned by Perl XBase
    if t == 'B':
        return format(float(text), '.%df' % field.decimal_count)
    if t == 'D':
        return text
    if t == 'L' and text in ('1', '0'):
        return 'T' if text == '1' else 'F'
    fail('%s: Perl XBase gave %r for field %s of type %s' % (table.path, text, field.name, t))


# ---------------------------------------------------------------------------------------------------------
# Key expressions: the subset of the dBase expression language the fixtures' tags use.

class Lexer:
    def __init__(self, text):
        self.text, self.pos = text, 0
        self.tokens = []
        while True:
            tok = self.next()
            self.tokens.append(tok)
            if tok[0] == 'end':
                break

    def next(self):
        s = self.text
        while self.pos < len(s) and s[self.pos] in ' \t':
            self.pos += 1
        if self.pos >= len(s):
            return ('end', None)
        c = s[self.pos]
        if c in '"\'':
            end = s.index(c, self.pos + 1)
            tok = ('str', s[self.pos + 1:end])
            self.pos = end + 1
            return tok
        if c == '.':
            for word in ('.AND.', '.OR.', '.NOT.', '.T.', '.F.'):
                if s[self.pos:self.pos + len(word)].upper() == word:
                    self.pos += len(word)
                    return ('op', word)
        if c.isdigit() or (c == '.' and self.pos + 1 < len(s) and s[self.pos + 1].isdigit()):
            start = self.pos
            while self.pos < len(s) and (s[self.pos].isdigit() or s[self.pos] == '.'):
                self.pos += 1
            return ('num', D(s[start:self.pos]))
        if c.isalpha() or c == '_':
            start = self.pos
            while self.pos < len(s) and (s[self.pos].isalnum() or s[self.pos] == '_'):
                self.pos += 1
            return ('id', s[start:self.pos].upper())
        for op in ('==', '<>', '!=', '<=', '>=', '=', '<', '>', '#', '+', '-', '*', '/', '(', ')', ',', '!', '$'):
            if s.startswith(op, self.pos):
                self.pos += len(op)
                return ('op', op)
        fail('cannot read the expression %r at %d' % (s, self.pos))


class Expr:
    """A parsed expression as nested tuples, evaluated over a dictionary of field values."""

    def __init__(self, text):
        self.text = text
        self.tokens = Lexer(text).tokens
        self.i = 0
        self.tree = self.parse_or()
        if self.tokens[self.i][0] != 'end':
            fail('unexpected %r in %r' % (self.tokens[self.i], text))

    def peek(self):
        return self.tokens[self.i]

    def take(self):
        tok = self.tokens[self.i]
        self.i += 1
        return tok

    def parse_or(self):
        node = self.parse_and()
        while self.peek() == ('op', '.OR.'):
            self.take()
            node = ('or', node, self.parse_and())
        return node

    def parse_and(self):
        node = self.parse_not()
        while self.peek() == ('op', '.AND.'):
            self.take()
            node = ('and', node, self.parse_not())
        return node

    def parse_not(self):
        if self.peek() in (('op', '.NOT.'), ('op', '!')):
            self.take()
            return ('not', self.parse_not())
        return self.parse_cmp()

    def parse_cmp(self):
        node = self.parse_add()
        tok = self.peek()
        if tok[0] == 'op' and tok[1] in ('==', '=', '<>', '!=', '#', '<', '>', '<=', '>=', '$'):
            self.take()
            node = ('cmp', tok[1], node, self.parse_add())
        return node

    def parse_add(self):
        node = self.parse_mul()
        while self.peek() in (('op', '+'), ('op', '-')):
            node = (self.take()[1], node, self.parse_mul())
        return node

    def parse_mul(self):
        node = self.parse_unary()
        while self.peek() in (('op', '*'), ('op', '/')):
            node = (self.take()[1], node, self.parse_unary())
        return node

    def parse_unary(self):
        if self.peek() == ('op', '-'):
            self.take()
            return ('neg', self.parse_unary())
        return self.parse_primary()

    def parse_primary(self):
        kind, value = self.take()
        if kind in ('num', 'str'):
            return ('const', value)
        if (kind, value) == ('op', '.T.'):
            return ('const', True)
        if (kind, value) == ('op', '.F.'):
            return ('const', False)
        if (kind, value) == ('op', '('):
            node = self.parse_or()
            self.expect(')')
            return node
        if kind == 'id':
            if self.peek() == ('op', '('):
                self.take()
                args = []
                if self.peek() != ('op', ')'):
                    args.append(self.parse_or())
                    while self.peek() == ('op', ','):
                        self.take()
                        args.append(self.parse_or())
                self.expect(')')
                return ('call', value, args)
            return ('field', value)
        fail('unexpected %r in %r' % (value, self.text))

    def expect(self, op):
        if self.take() != ('op', op):
            fail('%r expected in %r' % (op, self.text))

    def field(self):
        """The field name when the whole expression is one field, else None."""
        return self.tree[1] if self.tree[0] == 'field' else None

    def fields(self):
        """The names of the fields the expression reads."""
        found = set()

        def visit(node):
            if node[0] == 'field':
                found.add(node[1])
            for part in node[1:]:
                if isinstance(part, tuple):
                    visit(part)
                elif isinstance(part, list):
                    for item in part:
                        visit(item)
        visit(self.tree)
        return found

    def evaluate(self, values, rules):
        return evaluate(self.tree, values, rules)


def evaluate(node, values, rules):
    kind = node[0]
    if kind == 'const':
        return node[1]
    if kind == 'field':
        if node[1] not in values:
            raise Uncomputable('no field %s in the table' % node[1])
        return values[node[1]]
    if kind == 'call':
        args = [evaluate(a, values, rules) for a in node[2]]
        return call(node[1], args, rules)
    if kind == 'not':
        return not truth(evaluate(node[1], values, rules))
    if kind == 'and':
        return truth(evaluate(node[1], values, rules)) and truth(evaluate(node[2], values, rules))
    if kind == 'or':
        return truth(evaluate(node[1], values, rules)) or truth(evaluate(node[2], values, rules))
    if kind == 'neg':
        return -evaluate(node[1], values, rules)
    if kind == 'cmp':
        a, b = evaluate(node[2], values, rules), evaluate(node[3], values, rules)
        op = node[1]
        if op == '$':
            return a in b
        if op == '=' and isinstance(a, str):
            a = a[:len(b)]  # = compares the left text up to the right text's length
        a, b = comparable(a), comparable(b)
        return {'==': a == b, '=': a == b, '<>': a != b, '!=': a != b, '#': a != b, '<': a < b, '>': a > b,
                '<=': a <= b, '>=': a >= b}[op]
    if kind in '+-*/':
        a, b = evaluate(node[1], values, rules), evaluate(node[2], values, rules)
        if isinstance(a, str) and kind == '+':
            return a + b
        return {'+': lambda: a + b, '-': lambda: a - b, '*': lambda: a * b, '/': lambda: a / b}[kind]()
    fail('cannot evaluate %r' % (node,))


def comparable(v):
    if v is None:
        return datetime.date.min
    if isinstance(v, float):
        return D(repr(v))
    return v


def truth(v):
    if not isinstance(v, bool):
        fail('a logical value was expected, not %r' % (v,))
    return v


def call(name, args, rules):
    if name == 'UPPER':
        return args[0].translate(rules.upper)
    if name == 'LOWER':
        return args[0].lower()
    if name == 'DTOS':
        return args[0].strftime('%Y%m%d') if args[0] else rules.empty_dtos
    if name == 'STR':
        value = D(repr(args[0])) if isinstance(args[0], float) else D(args[0])
        length = int(args[1]) if len(args) > 1 else 10
        decimals = int(args[2]) if len(args) > 2 else 0
        text = format(value.quantize(D(1).scaleb(-decimals), rounding=decimal.ROUND_HALF_UP), '.%df' % decimals)
        return text.rjust(length) if len(text) <= length else '*' * length
    if name == 'SUBSTR':
        start = int(args[1]) - 1
        return args[0][start:start + int(args[2])] if len(args) > 2 else args[0][start:]
    if name == 'LEFT':
        return args[0][:int(args[1])]
    if name in ('TRIM', 'RTRIM'):
        return args[0].rstrip(' ')
    if name == 'LTRIM':
        return args[0].lstrip(' ')
    if name == 'ALLTRIM':
        return args[0].strip(' ')
    if name == 'EMPTY':
        v = args[0]
        return v is None or v is False or v == 0 or (isinstance(v, str) and v.strip(' ') == '')
    if name == 'DELETED':
        return False
    fail('function %s is not known here' % name)


# ---------------------------------------------------------------------------------------------------------
# Collations and the rules of the index's writer

class Rules:
    def __init__(self, profile):
        self.empty_dtos = ' ' * 8
        self.upper = {c: c - 32 for c in range(ord('a'), ord('z') + 1)}
        self.weights = bytes(range(256))  # byte order
        if profile.startswith('pt850:'):
            self.pt850(profile[6:])
        elif profile == 'tdbf':
            # TDbf's order for language driver 0x58 over printable ASCII (its README); its DTOS of an
            # empty date is day 0 of its date type.
            # Control bytes first and bytes above 0x7E last, in byte order (the files hold neither).
            order = ' _-,;:!?/.`^~\'"()[]{}@$*\\&#%+<=>|0123456789'
            for c in range(26):
                order += chr(ord('a') + c) + chr(ord('A') + c)
            table = [0 if b < 0x20 else 96 + b - 0x7F for b in range(256)]
            for i, c in enumerate(order):
                table[ord(c)] = i + 1
            self.weights = bytes(table)
            self.empty_dtos = '18991230'
        elif profile != 'bytes':
            fail('unknown profile ' + profile)

    def pt850(self, csv_path):
        """The order of all 256 bytes from Harbour's dump; UPPER maps each accented lower-case letter to the
        capital at the same place in its base letter's group (a á à â ã ä / A Á À Â Ã Ä)."""
        weights = [0] * 256
        order = []
        with open(csv_path, encoding='utf-8') as f:
            next(f)
            for line in f:
                position, byte = line.split(',')[:2]
                weights[int(byte, 16)] = int(position)
                order.append(int(byte, 16))
        self.weights = bytes(weights)

        def groups(first, last):
            out, current = {}, None
            for b in order:
                if first <= b <= last:
                    current = out.setdefault(chr(b), [])
                    current.append(b)
                elif b >= 0x80 and current is not None:
                    current.append(b)
                else:
                    current = None
            return out

        upper, lower = groups(ord('A'), ord('Z')), groups(ord('a'), ord('z'))
        for letter, small in lower.items():
            big = upper[letter.upper()]
            for s, b in zip(small, big):
                self.upper[ord(bytes([s]).decode('cp850'))] = ord(bytes([b]).decode('cp850'))
        # Letters the code page does not list as letters (such as ë) keep their case.


# ---------------------------------------------------------------------------------------------------------
# Index files: the tag headers (not the trees)

class Tag:
    def __init__(self, name, expr, forexpr, keylen, descending, unique, kind, keytype):
        self.name, self.expr, self.forexpr = name, expr, forexpr
        self.keylen, self.descending, self.unique, self.kind, self.keytype = keylen, descending, unique, kind, keytype


def cdx_leaf(data, offset, keylen, filler):
    node = data[offset:offset + 512]
    attributes, count = struct.unpack('<HH', node[:4])
    right = struct.unpack('<i', node[8:12])[0]
    recmask, dupmask, trailmask, recbits, dupbits = struct.unpack('<IBBBB', node[14:22])
    per = node[23]
    entries, previous, pos = [], b'', 512
    for i in range(count):
        info = int.from_bytes(node[24 + i * per:24 + (i + 1) * per], 'little')
        recno = info & recmask
        dup = (info >> recbits) & dupmask
        trail = (info >> (recbits + dupbits)) & trailmask
        stored = keylen - dup - trail
        pos -= stored
        key = previous[:dup] + node[pos:pos + stored] + filler * trail
        entries.append((key, recno))
        previous = key
    return entries, right


def cdx_leaves(data, root, keylen, filler):
    offset = root
    for _ in range(64):
        if struct.unpack('<H', data[offset:offset + 2])[0] & 2:
            break
        offset = struct.unpack('>I', data[offset + 12 + keylen + 4:offset + 12 + keylen + 8])[0]
    else:
        fail('no leaf below the directory root')
    out, seen = [], set()
    while offset != 0xFFFFFFFF and offset not in seen:
        seen.add(offset)
        entries, right = cdx_leaf(data, offset, keylen, filler)
        out += entries
        offset = right & 0xFFFFFFFF
    return out


def read_cdx(path, table):
    with open(path, 'rb') as f:
        data = f.read()
    root = struct.unpack('<i', data[:4])[0]
    keylen = struct.unpack('<H', data[12:14])[0]
    tags = []
    for name, header in cdx_leaves(data, root, keylen, b' '):
        h = data[header:header + 1024]
        taglen, options = struct.unpack('<HB', h[12:15])
        descending = struct.unpack('<H', h[502:504])[0] != 0
        forlen, keyexprlen = struct.unpack('<H', h[506:508])[0], struct.unpack('<H', h[510:512])[0]
        expr = h[512:512 + keyexprlen].split(b'\0')[0].decode('ascii')
        forexpr = h[512 + keyexprlen:512 + keyexprlen + forlen].split(b'\0')[0].decode('ascii')
        tag = Tag(name.rstrip(b' \0').decode('ascii'), expr, forexpr, taglen, descending,
                  bool(options & 0x05), 'cdx', None)
        tag.keytype = cdx_key_type(tag, table)
        tags.append(tag)
    return tags


def cdx_key_type(tag, table):
    expr = Expr(tag.expr)
    name = expr.field()
    types = {f.name.upper(): f.type for f, pos, flags in table.columns()}
    if name is not None and name in types:
        t = types[name]
        if t in 'CV':
            return 'C'
        if t == 'L':
            return 'L'
        if t == 'I' and tag.keylen == 4:
            return 'I'
        if t in 'NFBIY':
            return 'N'
        if t in 'DT':
            return t
        fail('tag %s: no key type for field type %s' % (tag.name, t))
    return None  # from the first evaluated key


def read_mdx(path):
    with open(path, 'rb') as f:
        data = f.read()
    used = struct.unpack('<H', data[28:30])[0]
    entrylen = data[26]
    tags = []
    for i in range(used):
        entry = data[512 + (i + 1) * entrylen:512 + (i + 2) * entrylen]
        block = struct.unpack('<I', entry[:4])[0]
        name = entry[4:15].split(b'\0')[0].decode('ascii')
        h = data[block * 512:block * 512 + 512]
        keyformat, keytype = h[8], chr(h[9])
        keylen = struct.unpack('<H', h[12:14])[0]
        expr = h[24:243].split(b'\0')[0].decode('ascii')
        tags.append(Tag(name, expr, '', keylen, bool(keyformat & 0x08), bool(keyformat & 0x40) or h[23] == 1,
                        'mdx', keytype))
    return tags


# ---------------------------------------------------------------------------------------------------------
# Expected tag orders

def native_values(table, names):
    """Each record's values of the named fields as the expression language sees them, with the record's
    number and deletion mark."""
    columns = [c for c in table.columns() if c[0].name.upper() in names]
    out = []
    for n in range(min(table.count, table.held)):
        rec = table.record(n)
        values = {}
        for field, pos, flags in columns:
            data = rec[pos:pos + field.length]
            t = field.type
            if table.bit(rec, table.nullbit.get(field.name)):
                values[field.name.upper()] = None
                continue
            if t == 'C':
                values[field.name.upper()] = data.decode(table.codec)
            elif t == 'V':
                if table.bit(rec, table.lenbit.get(field.name)):
                    data = data[:data[-1]]
                values[field.name.upper()] = data.decode(table.codec)
            elif t in 'NF':
                text = data.strip()
                values[field.name.upper()] = D(text.decode('ascii')) if text else D(0)
            elif t == 'L':
                values[field.name.upper()] = data in (b'T', b't', b'Y', b'y')
            elif t in 'MGQW' or (t == 'B' and not table.vfp):
                values[field.name.upper()] = None
            else:
                values[field.name.upper()] = table.parser.parse(field, data)
        out.append((n + 1, rec[0:1] == b'*', values))
    return out


def julian(value):
    if value is None:
        return 0.0
    if isinstance(value, datetime.datetime):
        ms = ((value.hour * 60 + value.minute) * 60 + value.second) * 1000 + value.microsecond // 1000
        return value.toordinal() + 1721425 + ms / 86400000.0
    return float(value.toordinal() + 1721425)


def key_of(tag, result, table, rules):
    """The sortable key and its text form."""
    keytype = tag.keytype
    if keytype is None:
        keytype = 'C' if isinstance(result, str) else 'L' if isinstance(result, bool) else \
            'D' if isinstance(result, datetime.date) else 'N'
        tag.keytype = keytype
    if keytype == 'L':
        text = 'T' if result else 'F'
        return text.encode('ascii'), '"' + text
    if keytype == 'C':
        raw = result.encode(table.codec)[:tag.keylen].ljust(tag.keylen, b' ')
        return raw.translate(rules.weights), '"' + esc(raw.decode(table.codec).rstrip(' \0'))
    if keytype in 'DT':
        number = julian(result)
    else:
        number = 0.0 if result is None else float(result)
    return number, '#' + repr(number)


def expected_walks(path, index, codec, profile):
    table = Table(path, codec)
    rules = Rules(profile)
    tags = read_cdx(index, table) if index.lower().endswith('.cdx') else read_mdx(index)
    parsed = [(Expr(tag.expr), Expr(tag.forexpr) if tag.forexpr.strip() else None) for tag in tags]
    names = set()
    for expr, cond in parsed:
        names |= expr.fields() | (cond.fields() if cond else set())
    records = native_values(table, names)
    out = []
    for tag, (expr, cond) in zip(tags, parsed):
        entries = []
        try:
            for recno, deleted, values in records:
                if cond is not None and not truth(cond.evaluate(values, rules)):
                    continue
                sortable, text = key_of(tag, expr.evaluate(values, rules), table, rules)
                entries.append((sortable, recno, text, deleted))
        except Uncomputable as e:
            out.append(tag_line(tag))
            out.append('x\t%s' % esc(str(e)))
            continue
        # Equal keys by record number: compound index writers keep them so (every tag of the Harbour files,
        # edited records included, holds its equal keys in rising record numbers; a descending tag is stored
        # ascending and walked backwards, so there they come in falling record numbers). In a multiple index
        # equal keys stay in insertion order, so any order within a run is right and the reader of these
        # lines compares such runs as sets.
        entries.sort(key=lambda e: (e[0], e[1]))
        if tag.descending:
            entries.reverse()
        out.append(tag_line(tag))
        if tag.unique:
            # One entry per key value. Harbour keeps the first record that held the value when it built the
            # tag (each entry of fox_cdx's GRUPOU points to the lowest-numbered record with its value); after
            # later writes another holder may own it, so the reader accepts any record holding the value.
            holders = []
            for sortable, recno, text, deleted in entries:
                if holders and holders[-1][0] == text:
                    holders[-1][1].append(recno)
                else:
                    holders.append((text, [recno]))
            out += ['u\t%s\t%s' % (text, ','.join(str(r) for r in sorted(recnos))) for text, recnos in holders]
        else:
            out += ['k\t%d\t%s\t%s' % (recno, text, 'D' if deleted else '') for sortable, recno, text, deleted in entries]
    return out


def tag_line(tag):
    return 'tag\t%s\t%s\t%d\t%s\t%d\t%s\t%s\t%s' % (
        tag.name, tag.keytype or '?', tag.keylen, 'desc' if tag.descending else 'asc', 1 if tag.unique else 0,
        tag.kind, esc(tag.expr), esc(tag.forexpr))


def tag_lines(path, index, codec):
    """The tags of an index file; an expression tag's key type from its key for the first record."""
    table = Table(path, codec)
    tags = read_cdx(index, table) if index.lower().endswith('.cdx') else read_mdx(index)
    rules = Rules('bytes')
    for tag in tags:
        expr = Expr(tag.expr)
        if tag.keytype is None and table.count > 0:
            try:
                first = native_values(table, expr.fields())[0]
                key_of(tag, expr.evaluate(first[2], rules), table, rules)
            except Uncomputable:
                pass
    return [tag_line(t) for t in tags]


def main():
    mode = sys.argv[1]
    if mode == 'values':
        lines = dump_values(sys.argv[2], sys.argv[3])
    elif mode == 'xbase':
        lines = dump_xbase(sys.argv[2], sys.argv[3])
    elif mode == 'tags':
        lines = tag_lines(sys.argv[2], sys.argv[3], sys.argv[4])
    elif mode == 'expect':
        lines = expected_walks(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        fail('unknown mode ' + mode)
    sys.stdout.buffer.write(''.join(line + '\n' for line in lines).encode('utf-8', 'surrogateescape'))


if __name__ == '__main__':
    main()
