{ Makes a table with Free Pascal's TDbf from a description, one statement a line:

    level 4|7                        table level (dBase IV or VII)
    lang N                           language driver id (decimal)
    field NAME LETTER LENGTH DECIMALS
    tag NAME EXPRESSION [D][U]       descending, unique
    row V1|V2|...                    a record (see tdbfpeer for the value forms)

  Usage: tdbf_make DIR TABLE DESCRIPTION. Records are appended before the tags are made when the rows come
  first in the description, after them otherwise, so that both ways of building a tag are met. }
program tdbf_make;

{$mode objfpc}{$H+}

uses SysUtils, Classes, DB, Dbf, dbf_common, dbf_fields, tdbfpeer;

var
  Lines, Words, Values: TStringList;
  Defs: TDbfFieldDefs;
  Table: TDbf;
  I, J, Level, Lang: Integer;
  Options: TIndexOptions;
  Line, Keyword: string;

procedure AppendRow(const Text: string);
var
  K: Integer;
begin
  Values := SplitFields(Text);
  try
    Table.Append;
    for K := 0 to Values.Count - 1 do
      SetFieldText(Table.Fields[K], Values[K]);
    Table.Post;
  finally
    Values.Free;
  end;
end;

begin
  if ParamCount <> 3 then Fail('usage: tdbf_make DIR TABLE DESCRIPTION');
  Lines := TStringList.Create;
  Lines.LoadFromFile(ParamStr(3));
  Words := TStringList.Create;
  Words.Delimiter := ' ';
  Words.StrictDelimiter := True;
  Level := 4;
  Lang := $58;
  Defs := TDbfFieldDefs.Create(nil);
  for Line in Lines do
  begin
    Words.DelimitedText := Line;
    if Words.Count = 0 then Continue;
    Keyword := Words[0];
    if Keyword = 'level' then Level := StrToInt(Words[1])
    else if Keyword = 'lang' then Lang := StrToInt(Words[1])
    else if Keyword = 'field' then
      with Defs.AddFieldDef do
      begin
        FieldName := Words[1];
        NativeFieldType := Words[2][1];
        Size := StrToInt(Words[3]);
        Precision := StrToInt(Words[4]);
      end;
  end;
  Table := TDbf.Create(nil);
  Table.FilePathFull := IncludeTrailingPathDelimiter(ExpandFileName(ParamStr(1)));
  Table.TableName := ParamStr(2);
  Table.TableLevel := Level;
  Table.LanguageID := Lang;
  Table.CreateTableEx(Defs);
  Table.Free;
  Table := OpenTable(ParamStr(1), ParamStr(2), True);
  try
    for I := 0 to Lines.Count - 1 do
    begin
      Line := Lines[I];
      if Copy(Line, 1, 4) = 'row ' then
        AppendRow(Copy(Line, 5, MaxInt))
      else if Copy(Line, 1, 4) = 'tag ' then
      begin
        Words.DelimitedText := Line;
        Options := [];
        if Words.Count > 3 then
          for J := 1 to Length(Words[3]) do
            case Words[3][J] of
              'D': Include(Options, ixDescending);
              'U': Include(Options, ixUnique);
            end;
        Table.AddIndex(Words[1], Words[2], Options);
      end;
    end;
  except
    on E: Exception do Fail('tdbf_make: ' + E.ClassName + ': ' + E.Message);
  end;
  Table.Close;
  Table.Free;
end.
