"""Parser for the subset of the device shell's language that adb command lines use.

Supported: words with single quotes, double quotes and backslashes; $NAME, ${NAME}, $?, $(...)
and integer $((...)) expansion; globbing of unquoted * ? [; pipelines; ; && || & and new lines; ! before a pipeline;
redirections [n]> [n]>> < [n]>&m; assignments before a command. Not supported: if/for/while/case,
functions, subshells in parentheses, here-documents, backticks.
"""

from dataclasses import dataclass, field

OPERATORS = ("&&", "||", ">>", ">&", "<&", "|", ";", "&", ">", "<", "(", ")")


class ShellSyntaxError(Exception):
    pass


@dataclass
class Command:
    assignments: list = field(default_factory=list)  # [(name, word)]
    words: list = field(default_factory=list)  # [word]; a word is a list of (text, kind)
    redirects: list = field(default_factory=list)  # [(fd, op, word)]


@dataclass
class Pipeline:
    negate: bool
    commands: list


@dataclass
class AndOr:
    first: Pipeline
    rest: list  # [(op, Pipeline)]
    background: bool = False


def _read_command_substitution(text, i):
    """Returns (inner text, index after the closing parenthesis); text[i:] starts after '$('."""
    depth, j, quote = 1, i, None
    while j < len(text):
        c = text[j]
        if quote:
            if c == quote:
                quote = None
            elif c == "\\" and quote == '"':
                j += 1
        elif c in "'\"":
            quote = c
        elif c == "\\":
            j += 1
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return text[i:j], j + 1
        j += 1
    raise ShellSyntaxError("')' missing")


def tokenize(text):
    tokens = []
    current = None
    i, n = 0, len(text)

    def add(segment_text, kind):
        nonlocal current
        if current is None:
            current = []
        if kind == "bare" and current and current[-1][1] == "bare":
            current[-1] = (current[-1][0] + segment_text, "bare")
        else:
            current.append((segment_text, kind))

    def flush():
        nonlocal current
        if current is not None:
            tokens.append(("word", current))
            current = None

    while i < n:
        c = text[i]
        if c in " \t\r":
            flush()
            i += 1
        elif c == "\n":
            flush()
            tokens.append(("op", ";"))
            i += 1
        elif c == "#" and current is None:
            while i < n and text[i] != "\n":
                i += 1
        elif c == "'":
            j = text.find("'", i + 1)
            if j < 0:
                raise ShellSyntaxError("unterminated '")
            add(text[i + 1:j], "sq")
            i = j + 1
        elif c == '"':
            i += 1
            buffer = ""
            if current is None:
                current = []
            while True:
                if i >= n:
                    raise ShellSyntaxError('unterminated "')
                c = text[i]
                if c == '"':
                    i += 1
                    break
                if c == "\\" and i + 1 < n and text[i + 1] in '"\\$`\n':
                    buffer += text[i + 1] if text[i + 1] != "$" else "\\$"
                    i += 2
                elif c == "$" and text.startswith("$(", i):
                    if buffer:
                        current.append((buffer, "dq"))
                        buffer = ""
                    inner, i = _read_command_substitution(text, i + 2)
                    current.append((inner, "cmdq"))
                else:
                    buffer += c
                    i += 1
            current.append((buffer, "dq"))
        elif c == "\\":
            if i + 1 < n:
                if text[i + 1] != "\n":
                    add(text[i + 1], "sq")
                i += 2
            else:
                i += 1
        elif c == "$" and text.startswith("$((", i):
            inner, i = _read_command_substitution(text, i + 2)
            if not inner.endswith(")"):
                raise ShellSyntaxError("'))' missing")
            if current is None:
                current = []
            current.append((inner[1:-1], "arith"))
        elif c == "$" and text.startswith("$(", i):
            inner, i = _read_command_substitution(text, i + 2)
            if current is None:
                current = []
            current.append((inner, "cmd"))
        elif c in "|&;<>()":
            fd = None
            if c in "<>" and current is not None and len(current) == 1 and current[0][1] == "bare" \
                    and current[0][0].isdigit():
                fd = int(current[0][0])
                current = None
            flush()
            op = next(o for o in OPERATORS if text.startswith(o, i))
            i += len(op)
            if op in (">", ">>", "<", ">&", "<&"):
                if fd is None:
                    fd = 0 if op[0] == "<" else 1
                tokens.append(("redir", fd, op))
            else:
                tokens.append(("op", op))
        else:
            add(c, "bare")
            i += 1
    flush()
    return tokens


def _is_assignment(word):
    if not word or word[0][1] != "bare":
        return False
    head = word[0][0]
    name, sep, _ = head.partition("=")
    return bool(sep) and name.replace("_", "a").isalnum() and not name[0].isdigit()


def parse(text):
    """Returns a list of AndOr items."""
    tokens = tokenize(text)
    pos = 0

    def peek():
        return tokens[pos] if pos < len(tokens) else None

    def parse_command():
        nonlocal pos
        command = Command()
        while True:
            token = peek()
            if token is None or token[0] == "op":
                break
            if token[0] == "redir":
                pos += 1
                target = peek()
                if target is None or target[0] != "word":
                    raise ShellSyntaxError("missing redirection target")
                pos += 1
                command.redirects.append((token[1], token[2], target[1]))
                continue
            pos += 1
            word = token[1]
            if not command.words and _is_assignment(word):
                name, _, rest = word[0][0].partition("=")
                value = ([(rest, "bare")] if rest else []) + word[1:]
                command.assignments.append((name, value))
            else:
                command.words.append(word)
        if not command.words and not command.assignments and not command.redirects:
            token = peek()
            raise ShellSyntaxError(f"unexpected '{token[1]}'" if token else "unexpected end of input")
        return command

    def parse_pipeline():
        nonlocal pos
        negate = False
        token = peek()
        if token and token[0] == "word" and token[1] == [("!", "bare")]:
            negate = True
            pos += 1
        commands = [parse_command()]
        while peek() == ("op", "|"):
            pos += 1
            commands.append(parse_command())
        return Pipeline(negate, commands)

    items = []
    while pos < len(tokens):
        if peek() == ("op", ";"):
            pos += 1
            continue
        item = AndOr(parse_pipeline(), [])
        while peek() in (("op", "&&"), ("op", "||")):
            op = tokens[pos][1]
            pos += 1
            while peek() == ("op", ";"):  # a new line may follow && and ||
                pos += 1
            item.rest.append((op, parse_pipeline()))
        token = peek()
        if token == ("op", "&"):
            item.background = True
            pos += 1
        elif token is not None and token != ("op", ";"):
            raise ShellSyntaxError(f"unexpected '{token[1]}'")
        items.append(item)
    return items
