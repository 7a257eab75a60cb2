// Helpers of the gateway test scripts: each failure ends Scilab with status 1.
exec(getenv("VANTREL_GW_LOADER"), -1);

function gw_fail(text)
  mprintf("FAIL: %s\n", text);
  exit(1);
endfunction

function gw_check(ok, what)
  if ~and(ok) then gw_fail(what); end
endfunction

function gw_check_equal(got, expected, what)
  if typeof(got) <> typeof(expected) then
    gw_fail(what + ": type " + typeof(got) + ", expected " + typeof(expected));
  end
  if or(size(got) <> size(expected)) then
    gw_fail(what + ": size " + sci2exp(size(got)) + ", expected " + sci2exp(size(expected)));
  end
  if typeof(got) == "int16" then
    if inttype(got) <> inttype(expected) then gw_fail(what + ": integer type"); end
  end
  if or(got <> expected) then
    gw_fail(what + ": got " + sci2exp(got) + ", expected " + sci2exp(expected));
  end
endfunction

function gw_check_close(got, expected, tolerance, what)
  gw_check_equal(size(got), size(expected), what + " (size)");
  if or(abs(double(got) - expected) > tolerance) then
    gw_fail(what + ": got " + sci2exp(got) + ", expected " + sci2exp(expected) + " within " + string(tolerance));
  end
endfunction

// Runs `code`, which must raise error 999 with exactly `expected`.
function gw_check_error(code, expected)
  ierr = execstr(code, "errcatch");
  [msg, num] = lasterror();
  if ierr == 0 then
    gw_fail(code + ": no error, expected """ + expected + """");
  end
  if num <> 999 | msg <> expected then
    gw_fail(code + ": error " + string(num) + " """ + msg + """, expected 999 """ + expected + """");
  end
endfunction

// The board error of `fname` for the status text `text`.
function msg = gw_board_error(fname, text)
  msg = fname + ": Internal Board error : " + text + ".";
endfunction

// Evaluates the expression `code`; returns what it printed and its value.
function [lines, value] = gw_output_of(code)
  f = TMPDIR + "/gw_output.txt";
  deletefile(f);
  id = diary(f);
  ierr = execstr("value = " + code + ";", "errcatch");
  diary(id, "close");
  if ierr <> 0 then gw_fail(code + ": " + lasterror()); end
  lines = mgetl(f);
endfunction

// vantrel-sim ctl with the given arguments; returns its output.
function out = gw_sim(args)
  [out, status] = unix_g(getenv("VANTREL_SIM") + " ctl " + args);
  if status <> 0 then gw_fail("vantrel-sim ctl " + args + ": " + strcat(out, " ")); end
endfunction

// Data of the last command block `command` (4 hex digits, "0003") that
// reached simulator board `board`, as lowercase hex.
function data = gw_last_block(board, command)
  lines = gw_sim("log " + string(board));
  for i = size(lines, "*"):-1:1
    w = tokens(lines(i), " ");
    // time "control" request-type request value index data
    if size(w, "*") >= 7 then
      if w(2) == "control" & w(4) == "0xb0" & part(w(7), 1:4) == command then
        data = w(7);
        return;
      end
    end
  end
  gw_fail("no command block " + command + " reached board " + string(board));
endfunction

// The last block of bulk OUT data that reached board `board`, as hex.
function data = gw_last_bulk_out(board)
  lines = gw_sim("log " + string(board));
  for i = size(lines, "*"):-1:1
    w = tokens(lines(i), " ");
    if size(w, "*") >= 3 then
      if w(2) == "bulk-out" then
        data = w(3);
        return;
      end
    end
  end
  gw_fail("no bulk OUT data reached board " + string(board));
endfunction

// The big-endian word at byte offset `byte` of a hex block, as a number.
function v = gw_word(data, byte)
  v = hex2dec(part(data, 2 * byte + 1:2 * byte + 4));
endfunction
