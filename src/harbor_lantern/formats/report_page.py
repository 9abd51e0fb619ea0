"""The pack's report as one self-contained HTML page: no network, no font
or script from elsewhere. Without scripts it shows the treemap's first
level (each block's title names it) and every table; its short script
adds the switch to unpacked bytes, zooming (click or Enter, and Escape or
Backspace back) and naming the block under the pointer or the focus."""
import heapq
import html
import json

KINDS = {"source": "#4e79a7", "bytecode": "#a0cbe8", "native": "#e15759",
         "data": "#59a14f", "licence": "#edc948"}
GROUP = "#bab0ac"
LARGEST = 20
# A rectangle's sides are in this part of its parent's: short in the page,
# and finer than a pixel of a block zoomed into.
UNIT = 10_000
# Files a search lists at most.
FOUND = 50
NAMED = 200
# What Smart App Control does with a binary as it loads, by whose signature
# it carries: it lets through what a CA in Microsoft's root program vouches
# for, and sends what nobody signed to its cloud service's verdict.
SMART_APP_CONTROL = {
    "python.org": "runs: signed through a CA Windows trusts",
    "Microsoft": "runs: signed through a CA Windows trusts",
    "the maker": "runs when your certificate comes from a CA Windows trusts "
                 "(a self-signed one counts as none)",
    "a vendor": "runs when the vendor's certificate comes from a CA Windows trusts",
    "none": "blocked, unless Microsoft's cloud service already knows the file as safe: "
            "sign the pack",
}

STYLE = """
body{font:14px system-ui,sans-serif;margin:1.5em;color:#222}
h1{font-size:1.4em}h2{font-size:1.1em;margin-top:2em}
#map{position:relative;width:100%;height:60vh;border:1px solid #999;overflow:hidden}
#map div{position:absolute;box-sizing:border-box;border:1px solid #fff;overflow:hidden;
font-size:11px;padding:1px 3px;white-space:nowrap;color:#111}
#map div:focus,#map div.hit{outline:3px solid #000;outline-offset:-3px}
#found{max-height:12em;overflow:auto;margin:.3em 0}
#found button{font:inherit;border:0;background:none;padding:0;cursor:pointer;text-align:left}
#info{min-height:1.4em;margin:.4em 0}
table{border-collapse:collapse}td,th{padding:2px 10px;text-align:left}
td.n{text-align:right;font-variant-numeric:tabular-nums}
.key span{display:inline-block;width:1em;height:1em;vertical-align:middle;margin:0 4px 0 12px}
"""

SCRIPT = """
(function(){
var d=JSON.parse(document.getElementById('data').textContent),map=document.getElementById('map'),
info=document.getElementById('info'),where=document.getElementById('where'),path=[d.tree],
key='r',marked=null,up=new Map(),leaf=[];
/* Each file once, as [path, zipped, unpacked, kind, group, signer's kind]. */
(function index(n){(n.c||[]).forEach(function(c){up.set(c,n);
if(c.f!==undefined){var f=d.files[c.f];
leaf[c.f]=c;c.n=f[0].slice(f[0].lastIndexOf('/')+1);c.s=f[1];c.u=f[2]}index(c)})})(d.tree);
function bytes(n){return n.toLocaleString('en')+' bytes'}
function about(c){var t=c.n+': '+bytes(c.s)+' zipped, '+bytes(c.u)+' unpacked';
if(c.f!==undefined){var f=d.files[c.f],g=d.groups[f[4]];t=f[0]+': '+bytes(f[1])+' zipped, '+
bytes(f[2])+' unpacked; '+g[0];if(g[1])t+=' ('+g[1]+')';
if(f[5])t+='; signed by '+(f[5]==='none'?'nobody':f[5])}
return t}
function block(c,x,y,w,h,into){
/* A file found by name is drawn however small its bytes make it. */
if(c===marked){w=Math.max(w,.01);h=Math.max(h,.01)}
if(!w||!h)return null;var b=document.createElement('div');
b.style.left=x*100+'%';b.style.top=y*100+'%';b.style.width=w*100+'%';b.style.height=h*100+'%';
b.style.background=c.f!==undefined?d.kinds[d.files[c.f][3]]:'""" + GROUP + """';b.textContent=c.n;
b.tabIndex=0;b.title=about(c);b.setAttribute('role','button');b.setAttribute('aria-label',about(c));
if(c===marked)b.className='hit';
b.onmouseover=b.onfocus=function(e){info.textContent=about(c);e.stopPropagation()};
b.onclick=function(e){if(into.length){into.forEach(function(n){path.push(n)});draw()}
e.stopPropagation()};
b.onkeydown=function(e){if(e.key==='Enter'){b.onclick(e);e.preventDefault()}};
map.appendChild(b);return b}
function unit(r){return r&&r.map(function(v){return v/""" + str(UNIT) + """})}
function draw(){var node=path[path.length-1];map.textContent='';
node.c.forEach(function(c){var r=unit(c[key]);if(!r)return;
var outer=block(c,r[0],r[1],r[2],r[3],c.c?[c]:[]);if(!outer||!c.c)return;
/* One level further inside each block, below its name. */
var top=r[1]+Math.min(r[3]*0.15,0.03),h=r[1]+r[3]-top;
c.c.forEach(function(g){var q=unit(g[key]);if(!q)return;
block(g,r[0]+q[0]*r[2],top+q[1]*h,q[2]*r[2],q[3]*h,g.c?[c,g]:[c])})});
where.textContent=path.map(function(p){return p.n}).join(' › ');
var first=map.querySelector('.hit')||map.querySelector('div');if(first)first.focus()}
/* A file too small to be drawn is found by name: the map zooms to its folder. */
function show(i){var n=leaf[i],chain=[];for(var p=up.get(n);p;p=up.get(p))chain.unshift(p);
path=chain;marked=n;draw();marked=null;info.textContent=about(n)}
var find=document.getElementById('find'),found=document.getElementById('found');
find.oninput=function(){var q=find.value.toLowerCase(),n=0;found.textContent='';
if(q.length<2)return;
d.files.some(function(f,i){if(f[0].toLowerCase().indexOf(q)<0)return false;
var li=document.createElement('li'),b=document.createElement('button');b.textContent=f[0];
b.onclick=function(){show(i)};li.appendChild(b);found.appendChild(li);
return ++n>=""" + str(FOUND) + """})};
document.addEventListener('keydown',function(e){if(e.target.tagName==='INPUT')return;
if((e.key==='Escape'||e.key==='Backspace')&&path.length>1){path.pop();draw();
e.preventDefault()}});
document.getElementById('unpacked').onchange=function(e){key=e.target.checked?'q':'r';draw()};
document.getElementById('controls').hidden=false;draw()})();
"""


def number(value):
    return f'<td class="n">{value:,}</td>'


def table(head, rows):
    cells = "".join(f"<th>{html.escape(h)}</th>" for h in head)
    return f"<table><tr>{cells}</tr>" + "".join(f"<tr>{r}</tr>" for r in rows) + "</table>"


def html_text(text):
    return f"<td>{html.escape(str(text))}</td>"


def static_map(data):
    """The first level, drawn without a script."""
    blocks = []
    for child in data["tree"]["c"]:
        x, y, w, h = (v * 100 / UNIT for v in child["r"])
        blocks.append(
            f'<div style="left:{x:.2f}%;top:{y:.2f}%;width:{w:.2f}%;'
            f'height:{h:.2f}%;background:{GROUP}" title="{html.escape(child["n"])}: '
            f'{child["s"]:,} bytes zipped, {child["u"]:,} unpacked">'
            f'{html.escape(child["n"])}</div>')
    return "".join(blocks)


def scripted(data):
    """What the script needs, and no more: the page of a 20,000-file app
    must stay a small part of its zip."""
    groups = {g["name"]: i for i, g in enumerate(data["groups"])}
    kinds = {k: i for i, k in enumerate(KINDS)}
    return {"tree": data["tree"], "kinds": list(KINDS.values()),
            "groups": [[g["name"], g.get("licence", "")] for g in data["groups"]],
            "files": [[f["path"], f["compressed"], f["size"], kinds[f["kind"]],
                       groups[f["group"]]] + ([f["signed_by"]] if "signed_by" in f else [])
                      for f in data["files"]]}


def page(data):
    files = data["files"]
    largest = heapq.nsmallest(LARGEST, files, key=lambda f: (-f["compressed"], f["path"]))
    binaries = sorted((f for f in files if f["kind"] == "native"), key=lambda f: f["path"])
    title = f"{data['name']} {data['version']}: what {data['zip']} holds"
    runtime = data.get("runtime") or {}
    named = data["app_folder"]
    key = "".join(f'<span style="background:{c}"></span>{k}' for k, c in KINDS.items())
    # The data goes in a script element as JSON, which "</" must not end.
    embedded = json.dumps(scripted(data), separators=(",", ":")).replace("</", "<\\/")
    sections = [
        f"<h1>{html.escape(title)}</h1>",
        f"<p>{data['zip_size']:,} bytes zipped, {sum(f['size'] for f in files):,} "
        f"unpacked, {len(files):,} files; CPython {html.escape(data['python'])} for "
        f"{html.escape(data['arch'])}.</p>",
        f'<p class="key">{key}<span style="background:{GROUP}"></span>a folder or group</p>',
        '<p id="controls" hidden><label><input type="checkbox" id="unpacked"> sized by '
        'unpacked bytes</label> · click or Enter zooms in, Escape goes back · '
        '<label>find a file <input type="search" id="find"></label></p><ul id="found"></ul>',
        f'<p id="where">{html.escape(data["tree"]["n"])}</p>'
        f'<div id="map">{static_map(data)}</div><p id="info" aria-live="polite"></p>',
        "<h2>The largest files</h2>",
        table(["file", "zipped", "unpacked", "of"],
              [html_text(f["path"]) + number(f["compressed"]) + number(f["size"])
               + html_text(f["group"]) for f in largest]),
        "<h2>By distribution</h2>",
        table(["distribution", "zipped", "unpacked", "files", "licence"],
              [html_text(g["name"]) + number(g["compressed"]) + number(g["size"])
               + number(g["files"]) + html_text(g.get("licence", "")) for g in data["groups"]]),
        "<h2>Binaries and who signed them</h2>",
        table(["binary", "signed by", "certificate", "Smart App Control"],
              [html_text(f["path"]) + html_text(f.get("signed_by", "not declared"))
               + html_text(f.get("signer", "")) + html_text(SMART_APP_CONTROL.get(
                   f.get("signed_by"), "")) for f in binaries]),
        "<h2>The runtime</h2>",
        table(["CPython", "from", "checked"],
              [html_text(data["python"]) + html_text(runtime.get("origin", "not said"))
               + html_text(runtime.get("checked", "not said"))]),
        "<h2>What stayed home</h2>",
        "<p>Left out of the zip: from the app folder, version control, caches, what "
        "--exclude and git's rules name and every private file; from the runtime and the "
        "dependencies, what no run needs (by the import walk's rules) and what --exclude "
        "names. <code>--include PATH</code> ships a file back (never the pack's own "
        "signing files); the JSON (<code>--report-json</code>) names each.</p>"
        if data["left_out"] else
        "<p>Nothing: every file of the runtime, the dependencies and the app ships.</p>",
        table(["of", "why", "files", "unpacked", "ships them back"],
              [html_text(r["of"]) + html_text(r["why"]) + number(r["files"])
               + number(r["size"]) + (f'<td><code>--include "{html.escape(r["include"])}"'
                                      '</code></td>' if r["include"] else "<td></td>")
               for r in data["stayed_home"]]),
        "<h3>From the app folder, by name</h3>",
        table(["file", "why", "bytes"],
              [html_text(e["path"]) + html_text(e["why"]) + number(e["size"])
               for e in named[:NAMED]])
        + (f"<p>and {len(named) - NAMED:,} more, which the JSON names.</p>"
           if len(named) > NAMED else "") if named else
        "<p>Nothing of the app folder was excluded, ignored or private.</p>",
        "<h2>Warnings</h2>",
        ("<ul>" + "".join(f"<li>{html.escape(w)}</li>" for w in data["warnings"]) + "</ul>")
        if data["warnings"] else "<p>None.</p>",
    ]
    return (f'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
            f'<meta name="viewport" content="width=device-width">'
            f"<title>{html.escape(title)}</title><style>{STYLE}</style></head><body>"
            + "\n".join(sections)
            + f'<script type="application/json" id="data">{embedded}</script>'
            + f"<script>{SCRIPT}</script></body></html>\n")
