{ The write road's works done by Free Pascal's TDbf, one work a run, for bench_dbfprovider_write_road.

  Usage: tdbf_write_road WORK DIR TABLE ROWS COUNT
    insert      makes TABLE (dBase IV) and appends the first COUNT rows, one Append/Post a row
    tagged      makes TABLE with a unique MDX tag on ID, then appends the first COUNT rows
    index       builds an MDX tag on NAME over the existing TABLE (AddIndex)
    update      adds 1 to QTY of every record whose ID is a multiple of ten
    deletepack  deletes every record whose ID ends in 1, then packs the table
  ROWS is a text file of the bench's rows, "ID|NAME|CODE|QTY" a line; it is read before the clock starts.
  The last line printed is "@rows R S": the records of the table after the work (for update: the records
  changed) and the seconds of the work alone, on the monotonic clock. The table is opened exclusive. }
program tdbf_write_road;

{$mode objfpc}{$H+}

uses SysUtils, Classes, DB, Dbf, dbf_common, dbf_fields, Linux, UnixType;

var
  Work, Dir, TableName: string;
  Rows, Values: TStringList;
  Table: TDbf;
  Count, I, Changed: Integer;
  Start: Double;

function Clock: Double;
const
  Nanosecond: Double = 1e-9; // typed: an untyped 1e9 would be a Single and round the sum
var
  Now: timespec;
  Seconds, Nanoseconds: Double;
begin
  clock_gettime(CLOCK_MONOTONIC, @Now);
  Seconds := Now.tv_sec;
  Nanoseconds := Now.tv_nsec;
  Result := Seconds + Nanoseconds * Nanosecond;
end;

procedure Fail(const Message: string);
begin
  WriteLn(StdErr, 'tdbf_write_road: ', Message);
  Halt(2);
end;

procedure CreateTable;
var
  Defs: TDbfFieldDefs;

  procedure Add(const AName: string; ALetter: Char; ALength, ADecimals: Integer);
  begin
    with Defs.AddFieldDef do
    begin
      FieldName := AName;
      NativeFieldType := ALetter;
      Size := ALength;
      Precision := ADecimals;
    end;
  end;

begin
  Defs := TDbfFieldDefs.Create(nil);
  Add('ID', 'N', 9, 0);
  Add('NAME', 'C', 30, 0);
  Add('CODE', 'C', 10, 0);
  Add('QTY', 'N', 10, 3);
  Table := TDbf.Create(nil);
  Table.FilePathFull := IncludeTrailingPathDelimiter(ExpandFileName(Dir));
  Table.TableName := TableName;
  Table.TableLevel := 4;
  Table.CreateTableEx(Defs);
  Table.Free;
  Defs.Free;
end;

procedure OpenTable;
begin
  Table := TDbf.Create(nil);
  Table.FilePathFull := IncludeTrailingPathDelimiter(ExpandFileName(Dir));
  Table.TableName := TableName;
  Table.Exclusive := True;
  Table.Open;
end;

procedure AppendRows;
var
  K: Integer;
begin
  Values := TStringList.Create;
  Values.Delimiter := '|';
  Values.StrictDelimiter := True;
  Start := Clock;
  for K := 0 to Count - 1 do
  begin
    Values.DelimitedText := Rows[K];
    Table.Append;
    Table.Fields[0].AsInteger := StrToInt(Values[0]);
    Table.Fields[1].AsString := Values[1];
    Table.Fields[2].AsString := Values[2];
    Table.Fields[3].AsFloat := StrToFloat(Values[3]);
    Table.Post;
  end;
end;

begin
  if ParamCount <> 5 then Fail('usage: tdbf_write_road WORK DIR TABLE ROWS COUNT');
  DefaultFormatSettings.DecimalSeparator := '.';
  Work := ParamStr(1);
  Dir := ParamStr(2);
  TableName := ParamStr(3);
  Count := StrToInt(ParamStr(5));
  Rows := TStringList.Create;
  try
    Rows.LoadFromFile(ParamStr(4));
    if Rows.Count < Count then Fail('the rows file holds fewer rows than asked');
    if (Work = 'insert') or (Work = 'tagged') then
    begin
      CreateTable;
      OpenTable;
      if Work = 'tagged' then Table.AddIndex('T3ID', 'ID', [ixUnique]);
      AppendRows;
      Changed := Table.PhysicalRecordCount;
    end else begin
      OpenTable;
      Start := Clock;
      if Work = 'index' then
        Table.AddIndex('TN', 'NAME', [])
      else if Work = 'update' then
      begin
        Changed := 0;
        Table.First;
        while not Table.EOF do
        begin
          if Table.Fields[0].AsInteger mod 10 = 0 then
          begin
            Table.Edit;
            Table.Fields[3].AsFloat := Table.Fields[3].AsFloat + 1;
            Table.Post;
            Inc(Changed);
          end;
          Table.Next;
        end;
      end else if Work = 'deletepack' then
      begin
        Table.First;
        while not Table.EOF do
          if Table.Fields[0].AsInteger mod 10 = 1 then
            Table.Delete // moves to the next record
          else
            Table.Next;
        Table.PackTable;
      end else
        Fail('unknown work ' + Work);
      if Work <> 'update' then Changed := Table.PhysicalRecordCount;
    end;
    Table.Close;
    WriteLn('@rows ', Changed, ' ', FormatFloat('0.000000', Clock - Start));
    Table.Free;
  except
    on E: Exception do Fail(Work + ': ' + E.ClassName + ': ' + E.Message);
  end;
end.
