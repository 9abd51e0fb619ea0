"""What one module's syntax tree says about its imports, as plain data that
the walk keeps in its cache: each import with the conditions it runs under
on the user's PC, the names a try/except ImportError binds, and whether
the module compiles. Pure: it runs in worker processes, on a source at a
time, and holds nothing once it returns."""
import ast

from ..target import PLATFORM_VALUES

# How an import is guarded; a summary's flags are these or'ed.
OPTIONAL = 1   # under try/except ImportError (or in a handler: a fallback)
BROAD = 2      # under a try whose handlers catch only Exception or broader
FUNCTION = 4   # in a function: runs when called, not when imported
UNSURE = 8     # under a condition that only the running app decides
IMPORT_ERRORS = {"ImportError", "ModuleNotFoundError"}
BROAD_ERRORS = {"Exception", "BaseException"}


def dotted(expression):
    """"sys.platform" for the expression sys.platform, "platform.system()"
    for a call of it; None for anything else."""
    if isinstance(expression, ast.Name):
        return expression.id
    if isinstance(expression, ast.Attribute):
        head = dotted(expression.value)
        return head and f"{head}.{expression.attr}"
    if isinstance(expression, ast.Call) and not expression.args:
        head = dotted(expression.func)
        return head and f"{head}()"
    return None


def truth(test, version):
    """True or False for a condition the user's PC decides (the platform,
    the runtime's version, TYPE_CHECKING), None for any other."""
    if isinstance(test, ast.BoolOp):
        values = [truth(v, version) for v in test.values]
        if isinstance(test.op, ast.And):
            return False if False in values else None if None in values else True
        return True if True in values else None if None in values else False
    if isinstance(test, ast.UnaryOp) and isinstance(test.op, ast.Not):
        value = truth(test.operand, version)
        return None if value is None else not value
    name = dotted(test)
    if name in ("TYPE_CHECKING", "typing.TYPE_CHECKING"):
        return False
    if isinstance(test, ast.Call) and isinstance(test.func, ast.Attribute) \
            and test.func.attr == "startswith" and dotted(test.func.value) in PLATFORM_VALUES \
            and len(test.args) == 1 and isinstance(test.args[0], ast.Constant):
        prefix = test.args[0].value
        return PLATFORM_VALUES[dotted(test.func.value)].startswith(
            prefix if isinstance(prefix, (str, tuple)) else "\0")
    if isinstance(test, ast.Compare) and len(test.ops) == 1:
        left, right = dotted(test.left), test.comparators[0]
        try:
            other = ast.literal_eval(right)
        except ValueError:
            return None
        value = PLATFORM_VALUES.get(left)
        if left == "sys.version_info":
            value = version
            other = tuple(other) if isinstance(other, tuple) else other
        if value is None:
            return None
        op = test.ops[0]
        try:
            return {ast.Eq: value == other, ast.NotEq: value != other,
                    ast.In: isinstance(op, ast.In) and value in other,
                    ast.NotIn: isinstance(op, ast.NotIn) and value not in other,
                    ast.Lt: value < other, ast.LtE: value <= other,
                    ast.Gt: value > other, ast.GtE: value >= other}[type(op)]
        except TypeError:
            return None
    return None


def caught(handlers):
    """The flag a try's handlers give what its body imports."""
    names = set()
    for handler in handlers:
        kinds = handler.type
        if kinds is None:
            names.add("BaseException")
        for kind in (kinds.elts if isinstance(kinds, ast.Tuple) else [kinds]):
            if kind is not None:
                names.add((dotted(kind) or "").rsplit(".", 1)[-1])
    return OPTIONAL if names & IMPORT_ERRORS else BROAD if names & BROAD_ERRORS else 0


def bound_names(node):
    """The names an import or an assignment binds."""
    if isinstance(node, ast.Import):
        return [a.asname or a.name.split(".")[0] for a in node.names]
    if isinstance(node, ast.ImportFrom):
        return [a.asname or a.name for a in node.names if a.name != "*"]
    if isinstance(node, (ast.Assign, ast.AnnAssign)):
        targets = node.targets if isinstance(node, ast.Assign) else [node.target]
        return [n.id for t in targets for n in ast.walk(t) if isinstance(n, ast.Name)]
    return []


def imported_tops(node):
    if isinstance(node, ast.Import):
        return [a.name.split(".")[0] for a in node.names]
    if isinstance(node, ast.ImportFrom) and not node.level and node.module:
        return [node.module.split(".")[0]]
    return []


def summary(tree, version):
    """{"imports": [[module, names or None, level, line, flags, names its
    conditions test]], "optional": {name: [modules]}} of a module: every
    import but those the user's PC never runs (another platform or Python,
    TYPE_CHECKING); optional, each name a try/except ImportError binds (an
    import's or a flag's) with the modules imported there."""
    aliases = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            aliases.update((a.asname, a.name) for a in node.names if a.asname)
    imports, optional = [], {}

    def visit(nodes, flags, tests):
        for node in nodes:
            if isinstance(node, ast.Import):
                imports.extend([a.name, None, 0, node.lineno, flags, tests]
                               for a in node.names)
            elif isinstance(node, ast.ImportFrom):
                imports.append([node.module or "", [a.name for a in node.names],
                                node.level, node.lineno, flags, tests])
            elif isinstance(node, ast.If):
                value = truth(node.test, version)
                names = tests
                if value is None:
                    names = sorted(set(tests) | {
                        aliases.get(n.id, n.id) if isinstance(n, ast.Name) else n.attr
                        for n in ast.walk(node.test)
                        if isinstance(n, (ast.Name, ast.Attribute))})
                branch = flags | (UNSURE if value is None else 0)
                if value is not False:
                    visit(node.body, branch, names)
                if value is not True:
                    visit(node.orelse, branch, names)
                # `if requests is None: raise ImportError(...)`: what
                # follows runs only when the test fails.
                if value is None and not node.orelse and node.body and isinstance(
                        node.body[-1], (ast.Raise, ast.Return, ast.Continue, ast.Break)):
                    flags, tests = branch, names
            elif isinstance(node, ast.Try) or type(node).__name__ == "TryStar":
                guard = caught(node.handlers)
                if guard == OPTIONAL:
                    tops = sorted({t for n in node.body for t in imported_tops(n)})
                    for name in (b for n in node.body for b in bound_names(n)):
                        optional[name] = sorted(set(optional.get(name, [])) | set(tops))
                visit(node.body, flags | guard, tests)
                for part in (node.orelse, node.finalbody):
                    visit(part, flags, tests)
                # What a handler imports is a fallback for what failed.
                for handler in node.handlers:
                    visit(handler.body, flags | OPTIONAL, tests)
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                visit(node.body, flags | FUNCTION, tests)
            else:
                for name in ("body", "orelse", "finalbody", "handlers", "cases"):
                    part = getattr(node, name, None)
                    if isinstance(part, list):
                        visit([n for n in part if isinstance(n, ast.AST)], flags, tests)

    visit(tree.body, 0, [])
    return {"imports": imports, "optional": optional}


def summarize(source, path, version, strict_syntax):
    """The module's summary, or {"error": [line, column, reason]} when it
    does not parse. strict_syntax: read it as the runtime's Python would
    (the host's own parser, told the runtime's version)."""
    try:
        tree = ast.parse(source, path, feature_version=version if strict_syntax else None)
    except (SyntaxError, ValueError) as error:
        # ValueError: a NUL byte, which no Python reads. Where and why, not
        # the error: its traceback holds the source.
        return {"error": [getattr(error, "lineno", None), getattr(error, "offset", None),
                          getattr(error, "msg", None) or str(error)]}
    return summary(tree, tuple(version))
