#!/usr/bin/python3
"""Builds the workbooks that the reader's tests open, with tools independent of the reader:
openpyxl for a workbook as spreadsheet programs write it, zipfile for hand-made packages with
prefixed elements, odd relationship targets and broken parts. Run it from this folder after
changing a case: /usr/bin/python3 make_fixtures.py"""

import datetime
import struct
import zipfile

import openpyxl

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships"
DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
FIXED_TIME = (2024, 1, 1, 0, 0, 0)


def package(path, parts):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts:
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, text.encode("utf-8") if isinstance(text, str) else text)


def rels(items):
    body = "".join(
        f'<Relationship Id="{rid}" Type="{REL}/{kind}" Target="{target}"/>'
        for rid, kind, target in items)
    return f'{DECL}<Relationships xmlns="{PKG_REL}">{body}</Relationships>'


def openpyxl_workbook():
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Клиенты"
    ws.append(["Имя", "Телефон", "Сумма", "Активен", "Дата"])
    ws.append(["Иванов Иван", "+79001234567", 1500, True, datetime.date(2024, 1, 1)])
    ws.append(["Петров", 79001234567, 2.5, False, None])
    ws.append([])
    ws.append(["  пробелы  ", "=1+1", 0.1, None, "последний"])
    wb.create_sheet("Пустой")
    last = wb.create_sheet("Итого")
    last["C3"] = "угол"
    wb.save("openpyxl.xlsx")


def prefixed_workbook():
    workbook = (
        f'{DECL}<x:workbook xmlns:x="{MAIN}" xmlns:rel="{REL}" xmlns:r="urn:not-relationships">'
        '<x:sheets>'
        '<x:sheet name="Данные" sheetId="1" r:id="rIdWrong" rel:id="rId7"/>'
        '<x:sheet name="Второй" sheetId="2" rel:id="rId8"/>'
        f'<x:sheet name="Третий" sheetId="3" xmlns:q="{REL}" q:id="rId9"/>'
        '<x:sheet name="Пустой" sheetId="4" rel:id="rId10"/>'
        '</x:sheets></x:workbook>')
    shared = (
        f'{DECL}<sst xmlns="{MAIN}" count="4" uniqueCount="4">'
        '<si><t>привет</t></si>'
        '<si><r><t>Hello</t></r><r><rPr><b/></rPr><t xml:space="preserve"> </t></r>'
        '<r><t>World</t></r></si>'
        '<si><t xml:space="preserve">  padded  </t><rPh sb="0" eb="1"><t>phonetic</t></rPh></si>'
        '<si><t><![CDATA[x<y]]></t></si>'
        '</sst>')

    def inline(ref, text):
        return f'<x:c r="{ref}" t="inlineStr"><x:is><x:t>{text}</x:t></x:is></x:c>'

    data = (
        f'{DECL}<x:worksheet xmlns:x="{MAIN}"><x:sheetData>'
        '<x:row r="1"><x:c r="A1" t="s"><x:v>0</x:v></x:c>' + inline("C1", "c") + '</x:row>'
        '<x:row r="3"><x:c r="B3" t="inlineStr"><x:is><x:r><x:t>b</x:t></x:r>'
        '<x:r><x:t>2</x:t></x:r></x:is></x:c></x:row>'
        '<x:row r="4"><x:c r="A4" t="s"><x:v>1</x:v></x:c><x:c r="B4" t="s"><x:v>5</x:v></x:c>'
        '<x:c r="C4" t="b"><x:v>0</x:v></x:c><x:c r="D4" t="b"><x:v>1</x:v></x:c>'
        '<x:c r="E4" t="e"><x:v>#DIV/0!</x:v></x:c>'
        '<x:c r="F4" t="str"><x:f>A1</x:f><x:v>привет</x:v></x:c>'
        '<x:c r="G4" t="s"><x:v>2</x:v></x:c><x:c r="H4" t="s"><x:v>3</x:v></x:c></x:row>'
        '<x:row r="5"><x:c r="A5"><x:v>3.0</x:v></x:c><x:c r="B5"><x:v>12</x:v></x:c>'
        '<x:c r="C5"><x:v>0.1</x:v></x:c><x:c r="D5"><x:v>1.5E+3</x:v></x:c>'
        '<x:c r="E5" t="n"><x:v>1e-7</x:v></x:c><x:c r="F5" s="1"><x:v>45292</x:v></x:c>'
        '<x:c r="G5"/></x:row>'
        '<x:row><x:c t="inlineStr"><x:is><x:t>без номера</x:t></x:is></x:c>'
        + inline("a6", "a&amp;b") + '</x:row>'
        '<x:row r="abc">' + inline("B7", "first") + inline("B7", "second") + '</x:row>'
        '<x:row r="8"/>'
        '<x:row r="9">' + inline("A9", " ") + '</x:row>'
        '</x:sheetData></x:worksheet>')
    second = (
        f'{DECL}<worksheet xmlns="{MAIN}"><sheetData>'
        '<row r="2"><c r="B2" t="inlineStr"><is><t>two</t></is></c></row>'
        '</sheetData></worksheet>')
    third = (
        f'{DECL}<ss:worksheet xmlns:ss="{MAIN}"><ss:sheetData>'
        '<ss:row r="1"><ss:c r="A1" t="str"><ss:v>  three  </ss:v></ss:c></ss:row>'
        '</ss:sheetData></ss:worksheet>')
    empty = f'{DECL}<worksheet xmlns="{MAIN}"><sheetData/></worksheet>'
    wrong = (
        f'{DECL}<worksheet xmlns="{MAIN}"><sheetData>'
        '<row r="1"><c r="A1" t="inlineStr"><is><t>wrong</t></is></c></row>'
        '</sheetData></worksheet>')
    package("prefixed.xlsx", [
        ("xl/workbook.xml", workbook),
        ("xl/_rels/workbook.xml.rels", rels([
            ("rId7", "worksheet", "worksheets/../worksheets/data.xml"),
            ("rId8", "worksheet", "/xl/worksheets/second.xml"),
            ("rId9", "worksheet", "xl/worksheets/third.xml"),
            ("rId10", "worksheet", "./worksheets//empty.xml"),
            ("rIdWrong", "worksheet", "worksheets/wrong.xml"),
            ("rId11", "sharedStrings", "sharedStrings.xml"),
        ])),
        ("xl/sharedStrings.xml", shared),
        ("xl/worksheets/data.xml", data),
        ("/xl/worksheets/second.xml", second),
        ("xl/worksheets/third.xml", third),
        ("xl/worksheets/empty.xml", empty),
        ("xl/worksheets/wrong.xml", wrong),
    ])


def sheet_xml(text):
    return (f'{DECL}<worksheet xmlns="{MAIN}"><sheetData><row r="1">'
            f'<c r="A1" t="inlineStr"><is><t>{text}</t></is></c></row></sheetData></worksheet>')


def fallback_workbook():
    # No relationships and no shared strings: sheets are found by their position.
    workbook = (
        f'{DECL}<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>'
        '<sheet name="Один" sheetId="1"/>'
        '<sheet name="Нет" sheetId="2"/>'
        '<sheet name="Сломан" sheetId="3"/>'
        '<sheet name="Пусто" sheetId="4"/>'
        '<sheet name="Пятый" sheetId="5" r:id="rId1"/>'
        '</sheets></workbook>')
    package("fallback.xlsx", [
        ("xl/workbook.xml", workbook),
        ("xl/worksheets/sheet1.xml", sheet_xml("один")),
        ("xl/worksheets/sheet3.xml", f'{DECL}<worksheet xmlns="{MAIN}"><sheetData><row>'),
        ("xl/worksheets/sheet4.xml", f'{DECL}<worksheet xmlns="{MAIN}"/>'),
        ("xl/worksheets/sheet5.xml", sheet_xml("пять")),
    ])


def broken_workbooks():
    one_sheet = (f'{DECL}<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>'
                 '<sheet name="Лист1" sheetId="1" r:id="rId1"/></sheets></workbook>')
    sheet_rels = rels([("rId1", "worksheet", "worksheets/sheet1.xml")])
    package("no_workbook.xlsx", [("xl/worksheets/sheet1.xml", sheet_xml("x"))])
    package("no_sheets.xlsx", [("xl/workbook.xml", one_sheet),
                               ("xl/_rels/workbook.xml.rels", sheet_rels)])
    package("broken_workbook.xlsx", [("xl/workbook.xml", f'{DECL}<workbook><sheets><sheet')])

    def far(cell):
        return [("xl/workbook.xml", one_sheet), ("xl/_rels/workbook.xml.rels", sheet_rels),
                ("xl/worksheets/sheet1.xml",
                 f'{DECL}<worksheet xmlns="{MAIN}"><sheetData>{cell}</sheetData></worksheet>')]
    package("far_column.xlsx", far('<row r="1"><c r="ZZZZZZZ1"><v>1</v></c></row>'))
    package("far_row.xlsx", far('<row r="99999999999"><c r="A99999999999"><v>1</v></c></row>'))


def lying_entry():
    # The directory claims 100 bytes; the entry inflates to 1 MiB.
    with zipfile.ZipFile("lying_size.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("big.xml", FIXED_TIME), b"a" * (1 << 20),
                   compress_type=zipfile.ZIP_DEFLATED)
    data = bytearray(open("lying_size.zip", "rb").read())
    struct.pack_into("<I", data, 22, 100)  # local header: uncompressed size
    central = data.find(b"PK\x01\x02")
    struct.pack_into("<I", data, central + 24, 100)
    open("lying_size.zip", "wb").write(data)


if __name__ == "__main__":
    openpyxl_workbook()
    prefixed_workbook()
    fallback_workbook()
    broken_workbooks()
    lying_entry()
