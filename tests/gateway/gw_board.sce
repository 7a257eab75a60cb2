// Every gateway function against one simulated tavix board: values checked
// against the simulator's signals and the bytes that reached the board.
volts = [1.25, -2.5, 0.5, 4.0];
for ch = 0:3
  gw_sim("signal 0 " + string(ch) + " constant " + string(volts(ch + 1)));
end
lsb = 20 / 65536;

// vtl_AInf: the value, with the gain code in the command block.
gw_check_close(vtl_AInf(0, 0, 1), 1.25, 2 * lsb, "vtl_AInf channel 0");
gw_check_close(vtl_AInf(int16(0), 1.0, int16(1)), -2.5, 2 * lsb, "vtl_AInf channel 1");
gains = [1 2 4 8];
for i = 1:4
  v = vtl_AInf(0, 2, gains(i));
  gw_check_equal(typeof(v), "constant", "vtl_AInf result type");
  gw_check_close(v, 0.5, 2 * lsb, "vtl_AInf channel 2 gain " + string(gains(i)));
  block = gw_last_block(0, "0003");
  gw_check_equal(gw_word(block, 8), 2, "channel in command 3");
  gw_check_equal(gw_word(block, 12), i - 1, "gain code of gain " + string(gains(i)));
end

// vtl_AInf_Scan: scan count rows, one column per channel.
m = vtl_AInf_Scan(0, 4, 1, 1000, 50);
gw_check_equal(size(m), [50 4], "vtl_AInf_Scan size");
for ch = 1:4
  gw_check_close(m(:, ch), volts(ch) * ones(50, 1), 2 * lsb, "vtl_AInf_Scan column " + string(ch));
end
m = vtl_AInf_Scan(0, 1, 2, 1000, 1);
gw_check_close(m, 1.25, 2 * lsb, "vtl_AInf_Scan of one value");

// vtl_AOutf: int16 1, and the output code the board received.
outs = [2.5, 49151; -5, 0; 0, 32768];
for i = 1:size(outs, 1)
  gw_check_equal(vtl_AOutf(0, 1, outs(i, 1)), int16(1), "vtl_AOutf result");
  gw_check_equal(evstr(gw_sim("aout 0 1")), outs(i, 2), "output code for " + string(outs(i, 1)) + " V");
end

// vtl_AOutf_Scan: point count rows by channel count columns reach the board point after point.
gw_check_equal(vtl_AOutf_Scan(0, 500, [0 1; 0.5 1.5; 1 2]), int16(1), "vtl_AOutf_Scan result");
block = gw_last_block(0, "000f");
gw_check_equal(gw_word(block, 10), 2, "channel count of the output scan");
gw_check_equal(gw_word(block, 46), 3, "point count of the output scan");
gw_check_equal(gw_word(block, 50), 500, "output rate");
gw_check_equal(gw_last_bulk_out(0), "800099998ccca6669999b333", "output samples in point order");
gw_check_equal(vtl_AOutf_Scan(0, 500, [1.0; 2.0]), int16(1), "one-channel output scan");
gw_check_equal(gw_last_bulk_out(0), "9999b333", "one-channel samples");

// vtl_DIn and vtl_BIn: the port value as int16, narrowed like sci_stack_return_int.
ports = [165, 165; 65535, -1; 40000, -25536; 0, 0];
for i = 1:size(ports, 1)
  gw_sim("din 0 0 " + string(ports(i, 1)));
  gw_check_equal(vtl_DIn(0, 0), int16(ports(i, 2)), "vtl_DIn of " + string(ports(i, 1)));
end
gw_sim("din 0 0 165");
lines = int16(zeros(1, 8));
for b = 0:7, lines(b + 1) = vtl_BIn(0, 0, b); end
gw_check_equal(lines, int16([1 0 1 0 0 1 0 1]), "vtl_BIn of 0xA5");

// vtl_DOut and vtl_BOut write inverted.
gw_check_equal(vtl_DOut(0, 0, 15), int16(1), "vtl_DOut result");
gw_check_equal(modulo(evstr(gw_sim("dout 0 0")), 256), 240, "port after vtl_DOut(15)");
gw_check_equal(vtl_BOut(0, 0, 1, 0), int16(1), "vtl_BOut result");
gw_check_equal(modulo(evstr(gw_sim("dout 0 0")), 256), 242, "port after vtl_BOut(line 1, level 0)");
gw_check_equal(vtl_BOut(0, 0, 7, 1), int16(1), "vtl_BOut level 1");
gw_check_equal(modulo(evstr(gw_sim("dout 0 0")), 256), 114, "port after vtl_BOut(line 7, level 1)");

// Statuses of libvantrel and the driver become the board error, with no result.
errors = [
  "vtl_DOut(0, 0, 65536)",              "vtl_DOut",       "Erreur : paramatre(s) invalide(s)"
  "vtl_AInf(0, 16, 1)",                 "vtl_AInf",       "Erreur : sur le numero de la voie"
  "vtl_AInf(1, 0, 1)",                  "vtl_AInf",       "Erreur : numero de carte invalide"
  "vtl_BIn(0, 0, 8)",                   "vtl_BIn",        "Erreur : numero de ligne invalide"
  "vtl_BOut(0, 0, 8, 1)",               "vtl_BOut",       "Erreur : numero de ligne invalide"
  "vtl_DIn(0, 1)",                      "vtl_DIn",        "Erreur : numero de port invalide"
  "vtl_AOutf(0, 2, 1.0)",               "vtl_AOutf",      "Erreur : sur le numero de la voie"
  "vtl_AInf_Scan(0, 17, 1, 1000, 10)",  "vtl_AInf_Scan",  "Erreur : sur le nombre de voie"
  "vtl_AInf_Scan(0, 2, 1, 0, 10)",      "vtl_AInf_Scan",  "Erreur : sur la frequence"
  "vtl_AOutf_Scan(0, 901, [1 2])",      "vtl_AOutf_Scan", "Erreur : sur la frequence"
  "vtl_AOutf_Scan(0, 500, [1 2 3])",    "vtl_AOutf_Scan", "Erreur : sur le nombre de voie"
];
for i = 1:size(errors, 1)
  gw_check_error(errors(i, 1), gw_board_error(errors(i, 2), errors(i, 3)));
end
clear v;
execstr("v = vtl_AInf_Scan(0, 17, 1, 1000, 10)", "errcatch");
gw_check(~isdef("v"), "vtl_AInf_Scan assigned a result on failure");

// A warning from the board is an error too, sign-extended on its way (0xFFDD is -35).
gw_sim("fault 0 error-status --status 65501");
gw_check_error("vtl_AInf(0, 0, 1)", gw_board_error("vtl_AInf", "Avertissement : timeout sur transfert I/O"));
gw_sim("clear-faults 0");

// vtl_TestParam answers with the status itself.
params = [
  0, 0, 0;  99, 1, 5;  15, 1, 0;  16, 1, 5;  1, 2, 0;  2, 2, 5;  0, 3, 0;  1, 4, 5;  0, 9, 51
];
for i = 1:size(params, 1)
  got = vtl_TestParam(0, params(i, 1), params(i, 2));
  gw_check_equal(got, int16(params(i, 3)), "vtl_TestParam(0, " + string(params(i, 1)) + ", " + string(params(i, 2)) + ")");
end
gw_check_equal(vtl_TestParam(1, 0, 0), int16(50), "vtl_TestParam on a missing board");

// vtl_Reinit with one board, and the board still answers afterwards.
[out, r] = gw_output_of("vtl_Reinit()");
gw_check_equal(r, 1, "vtl_Reinit result");
gw_check_equal(out, ["Reinitialising Vantrel''s boards..."; "... 1 boards found in the system"], "vtl_Reinit lines");
gw_check_close(vtl_AInf(0, 3, 1), 4.0, 2 * lsb, "vtl_AInf after vtl_Reinit");
