' Shows the outbound queue's (gateway's) settings of the server.
'   qvscript show_queue.vbs
Option Explicit

Dim server
Set server = CreateObject("Quorvex.Server")
server.GetInfo

WScript.Echo "Retry after the 1st attempt: " & server.Gateway_Interval_1 \ 60 & " min"
WScript.Echo "Retry after the 2nd attempt: " & server.Gateway_Interval_2 \ 60 & " min"
WScript.Echo "Retry after the 3rd attempt: " & server.Gateway_Interval_3 \ 60 & " min"
WScript.Echo "Later retries every:         " & server.Gateway_Interval_Other \ 60 & " min"
WScript.Echo "Give up after:               " & server.Gateway_DeliverFailedTimeout \ 60 & " min"
WScript.Echo "Connection timeout:          " & server.Gateway_ConnectionTimeout & " s"
WScript.Echo "Queue polled every:          " & server.Gateway_PollingInterval & " s"
WScript.Echo "Outbound sessions at most:   " & server.Gateway_MaxSessionsNum
If server.Gateway_ForwardToMasterSMTP Then
  WScript.Echo "All mail goes through " & server.Gateway_MasterSMTPServerIPAddress & ":" & _
               server.Gateway_MasterSMTPServerPort
  If server.Gateway_MasterSMTPServerNeedAuth Then
    WScript.Echo "  logging in as " & server.Gateway_MasterSMTPServerAuthUser
  End If
Else
  WScript.Echo "Mail goes straight to the recipients' exchangers"
End If
