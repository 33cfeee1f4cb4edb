{ Writes a table with Free Pascal's TDbf, keeping its production index as that library does.

  Usage: tdbf_edit DIR TABLE OPERATIONS, one operation a line:
    append V1|V2|...        a new record
    update N V1|V2|...      record N gets these values; "\U" leaves a field as it is
    delete N                marks record N deleted }
program tdbf_edit;

{$mode objfpc}{$H+}

uses SysUtils, Classes, DB, Dbf, tdbfpeer;

var
  Table: TDbf;
  Lines, Values: TStringList;
  Line, Rest: string;
  I, Space: Integer;

begin
  if ParamCount <> 3 then Fail('usage: tdbf_edit DIR TABLE OPERATIONS');
  Lines := TStringList.Create;
  Lines.LoadFromFile(ParamStr(3));
  try
    Table := OpenTable(ParamStr(1), ParamStr(2), True);
    for Line in Lines do
    begin
      if Copy(Line, 1, 7) = 'append ' then
      begin
        Values := SplitFields(Copy(Line, 8, MaxInt));
        Table.Append;
        for I := 0 to Values.Count - 1 do SetFieldText(Table.Fields[I], Values[I]);
        Table.Post;
        Values.Free;
      end else if Copy(Line, 1, 7) = 'update ' then
      begin
        Rest := Copy(Line, 8, MaxInt);
        Space := Pos(' ', Rest);
        Table.PhysicalRecNo := StrToInt(Copy(Rest, 1, Space - 1));
        Values := SplitFields(Copy(Rest, Space + 1, MaxInt));
        Table.Edit;
        for I := 0 to Values.Count - 1 do
          if Values[I] <> '\U' then SetFieldText(Table.Fields[I], Values[I]);
        Table.Post;
        Values.Free;
      end else if Copy(Line, 1, 7) = 'delete ' then
      begin
        Table.PhysicalRecNo := StrToInt(Copy(Line, 8, MaxInt));
        Table.Delete;
      end else if Line <> '' then
        Fail('tdbf_edit: unknown operation ' + Line);
    end;
    Table.Close;
  except
    on E: Exception do Fail('tdbf_edit: ' + E.ClassName + ': ' + E.Message);
  end;
end.
